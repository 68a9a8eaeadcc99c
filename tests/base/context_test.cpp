// SPDX-License-Identifier: Apache-2.0
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/manual_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A background context has no deadline, so remaining() reports the maximum duration and clamp
// returns its argument unchanged: 5s stays 5s.
TEST(Context, BackgroundNeverEnds) {
    const auto ctx = Context::background();
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.deadline().has_value());
    EXPECT_EQ(ctx.remaining(), Duration::max());
    EXPECT_EQ(ctx.clamp(5s), Duration(5s));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
    const auto ctx = Context::background().withTimeout(30ms);
    EXPECT_FALSE(ctx.done());
    // clamp yields the smaller of the argument and the time left, so 10s becomes at most 30ms.
    EXPECT_LE(ctx.clamp(10s), Duration(30ms));
    const auto r = ctx.sleepFor(10s);  // returns at the deadline, not after ten seconds
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    EXPECT_TRUE(r.error().is(ErrorKind::DeadlineExceeded));
    EXPECT_TRUE(r.error().is(errDeadlineExceeded()));
    // Once the deadline has passed, remaining() reports zero rather than a negative duration.
    EXPECT_EQ(ctx.remaining(), Duration::zero());
}

TEST(Context, ChildrenKeepTheEarlierDeadline) {
    const auto parent = Context::background().withTimeout(1s);
    // A child's deadline is the earlier of its own and its parent's: asking for 1h under a 1s
    // parent keeps the 1s deadline, while 1ms gives a sooner one.
    const auto child = parent.withTimeout(1h);
    EXPECT_EQ(child.deadline(), parent.deadline());
    const auto shorter = parent.withTimeout(1ms);
    EXPECT_LT(*shorter.deadline(), *parent.deadline());
}

TEST(Context, CancelReachesChildrenSleepersAndCallbacks) {
    auto [parent, cancel] = Context::background().withCancel();
    const auto child = parent.withTimeout(1h);
    std::atomic<int> calls = 0;
    auto reg = child.onCancel([&] { ++calls; });
    // The canceler is copied into the thread, so the main thread can block in sleepFor until the
    // cancel 20ms later wakes it through the child.
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    const auto r = child.sleepFor(1h);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
    // The callback registered on the child ran exactly once, showing cancellation reaches a child
    // from its parent.
    EXPECT_EQ(calls.load(), 1);
    cancel();  // a second cancel changes nothing
    EXPECT_EQ(calls.load(), 1);
    // Contexts derived after cancellation start canceled; late callbacks run at once.
    const auto late = parent.withTimeout(1h);
    EXPECT_TRUE(late.err()->is(errCanceled()));
    // Registering on a context that is already canceled runs the callback inside onCancel, before
    // the count is checked.
    auto lateReg = late.onCancel([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DroppedRegistrationIsNotCalled) {
    auto [ctx, cancel] = Context::background().withCancel();
    int calls = 0;
    {
        // The registration is destroyed at the end of this scope, which unregisters its callback.
        auto reg = ctx.onCancel([&] { ++calls; });
    }
    auto moved = ctx.onCancel([&] { ++calls; });
    moved = ctx.onCancel([&] { calls += 10; });  // replacing a live registration ends the old one
    // Assigning an empty registration ends the second one too, so cancel finds no callbacks and
    // the count stays 0.
    moved = {};
    cancel();
    EXPECT_EQ(calls, 0);
}

TEST(Context, ManualClockSleepAdvancesWithoutWaiting) {
    const ManualClock clock(Time::fromUnix(1'000));
    // ManualClock's sleep moves its own time forward by the requested 90s, from 1000 to 1090 Unix
    // seconds, without any real wait.
    ASSERT_TRUE(clock.sleep(Context::background(), 90s));
    EXPECT_EQ(clock.now(), Time::fromUnix(1'090));
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    // A canceled context makes sleep fail and leaves the clock at 1090.
    EXPECT_FALSE(clock.sleep(ctx, 1s));
    EXPECT_EQ(clock.now(), Time::fromUnix(1'090));
}

}  // namespace
}  // namespace base
