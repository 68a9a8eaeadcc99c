// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// The errors a context ends with. Compare with Error::is to recognise them after wrapping.
[[nodiscard]] const Error& errDeadlineExceeded();  // "context deadline exceeded"
[[nodiscard]] const Error& errCanceled();          // "context canceled"

class Context;

// Cancels the context it came with (and every context derived from it). Safe to call from any
// thread, any number of times.
class Canceler {
  public:
    void operator()() const;

  private:
    friend class Context;
    explicit Canceler(std::shared_ptr<struct ContextState> s) : m_state(std::move(s)) {}
    std::shared_ptr<struct ContextState> m_state;
};

// Deadline and cancellation for blocking work. Cheap to copy; copies share state. Children inherit
// their parent's cancellation and never outlive its deadline.
class Context {
  public:
    // A context that never ends: the root of operations, and the fresh context clean-up runs on.
    [[nodiscard]] static Context background();

    [[nodiscard]] Context withDeadline(SteadyTime deadline) const;
    [[nodiscard]] Context withTimeout(Duration timeout) const;
    [[nodiscard]] std::pair<Context, Canceler> withCancel() const;

    [[nodiscard]] std::optional<SteadyTime> deadline() const;
    [[nodiscard]] bool done() const;
    // The reason the context ended, or nothing while it is live.
    [[nodiscard]] std::optional<Error> err() const;
    // {} while live, else the error of err().
    [[nodiscard]] Result<void> check() const;
    // Time left before the deadline (zero once passed); Duration::max() without a deadline.
    [[nodiscard]] Duration remaining() const;
    // The smaller of a step's own timeout and the time left.
    [[nodiscard]] Duration clamp(Duration ownTimeout) const;
    // Blocks for the duration, returning early with err() when the context ends first.
    [[nodiscard]] Result<void> sleepFor(Duration d) const;

    // Runs `fn` once when the context is canceled (explicitly or through a parent); at once when it
    // already is. Deadlines do not trigger it: timed waits use remaining(). The registration ends
    // when the returned handle is destroyed; destruction waits for a callback running on another
    // thread, so `fn` may safely touch objects that outlive the handle.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();
        // Ends the registration now; waits for a callback running on another thread.
        void reset() noexcept;

      private:
        friend class Context;
        std::weak_ptr<struct ContextState> m_state;
        std::uint64_t m_id = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  private:
    explicit Context(std::shared_ptr<struct ContextState> s) : m_state(std::move(s)) {}
    [[nodiscard]] Context derive(std::optional<SteadyTime> deadline) const;
    std::shared_ptr<struct ContextState> m_state;
};

}  // namespace base
