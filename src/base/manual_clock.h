// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace base {

// A clock that only moves when told to. `sleep` advances it at once (after checking the context),
// so wait loops run through their whole schedule without real waiting. `advance` moves the wall and
// the monotonic reading together; `set` moves only the wall clock, as an operator or NTP would.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Time start) : m_now(start) {}

    Time now() const override {
        std::lock_guard lock(m_mu);
        return m_now;
    }
    std::chrono::steady_clock::time_point steady() const override {
        std::lock_guard lock(m_mu);
        return m_steady;
    }
    Result<void> sleep(const Context& ctx, Duration d) const override {
        if (auto r = ctx.check(); !r) return r;
        advance(d);
        return {};
    }
    void set(Time t) const {
        std::lock_guard lock(m_mu);
        m_now = t;
    }
    void advance(Duration d) const {
        std::lock_guard lock(m_mu);
        m_now = m_now + d;
        m_steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }

  private:
    mutable std::mutex m_mu;
    mutable Time m_now;
    mutable std::chrono::steady_clock::time_point m_steady{};
};

}  // namespace base
