// SPDX-License-Identifier: Apache-2.0
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace base {

// Shared by a context, its copies and its Canceler, and held weakly by Registrations. mu guards
// the plain fields; cv wakes sleepFor when cancel() runs.
struct ContextState {
    std::mutex mu;
    // Held while callbacks run; recursive so a callback may drop its own registration.
    std::recursive_mutex callbackMu;
    std::condition_variable cv;
    bool canceled = false;
    std::optional<SteadyTime> deadline;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Held weakly so a child nothing uses any more is freed; derive prunes the expired entries.
    std::vector<std::weak_ptr<ContextState>> children;
    // Keeps the parent's registration list from growing without bound.
    std::shared_ptr<ContextState> parent;

    // Callbacks and children are moved out under mu and run after it is released, so a callback
    // may call err() or onCancel() here without deadlock. The canceled check turns every later
    // call into a no-op. Children are canceled only after this context's callbacks finish.
    void cancel() {
        std::map<std::uint64_t, std::function<void()>> fns;
        std::vector<std::weak_ptr<ContextState>> kids;
        {
            std::lock_guard lock(mu);
            if (canceled) return;
            canceled = true;
            fns.swap(callbacks);
            kids.swap(children);
        }
        cv.notify_all();
        {
            std::lock_guard running(callbackMu);
            for (auto& [id, fn] : fns) fn();
        }
        for (auto& k : kids)
            if (auto s = k.lock()) s->cancel();
    }
};

// Function-local static: each call returns the same node, so Error::is(errDeadlineExceeded())
// still matches after wrapping.
const Error& errDeadlineExceeded() {
    static const Error e("context deadline exceeded", ErrorKind::DeadlineExceeded);
    return e;
}

const Error& errCanceled() {
    static const Error e("context canceled", ErrorKind::Canceled);
    return e;
}

void Canceler::operator()() const {
    if (m_state) m_state->cancel();
}

Context Context::background() {
    return Context(std::make_shared<ContextState>());
}

// The child's deadline is the earlier of the parent's and the one asked for: a parent ending in 5
// s and a request of 10 s give 5 s. A child of an already canceled parent starts canceled and is
// not registered, since cancel() never runs on that parent again.
Context Context::derive(std::optional<SteadyTime> deadline) const {
    auto child = std::make_shared<ContextState>();
    child->parent = m_state;
    {
        std::lock_guard lock(m_state->mu);
        child->deadline = m_state->deadline;
        if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
        if (m_state->canceled) {
            child->canceled = true;
        } else {
            // Drop registrations of children that are gone before adding one more.
            std::erase_if(m_state->children, [](const auto& w) { return w.expired(); });
            m_state->children.push_back(child);
        }
    }
    return Context(std::move(child));
}

Context Context::withDeadline(SteadyTime deadline) const {
    return derive(deadline);
}

Context Context::withTimeout(Duration timeout) const {
    return derive(std::chrono::steady_clock::now() + timeout);
}

std::pair<Context, Canceler> Context::withCancel() const {
    Context child = derive(std::nullopt);
    // The Canceler holds the child's state, so calling it ends only the child and its descendants,
    // never the parent.
    Canceler cancel(child.m_state);
    return {std::move(child), std::move(cancel)};
}

std::optional<SteadyTime> Context::deadline() const {
    std::lock_guard lock(m_state->mu);
    return m_state->deadline;
}

std::optional<Error> Context::err() const {
    std::lock_guard lock(m_state->mu);
    if (m_state->canceled) return errCanceled();
    if (m_state->deadline && std::chrono::steady_clock::now() >= *m_state->deadline) return errDeadlineExceeded();
    return std::nullopt;
}

bool Context::done() const {
    return err().has_value();
}

Result<void> Context::check() const {
    if (auto e = err()) return fail(*e);
    return {};
}

Duration Context::remaining() const {
    const auto dl = deadline();
    if (!dl) return Duration::max();
    const auto left = *dl - std::chrono::steady_clock::now();
    return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

// Without a deadline remaining() is Duration::max(), so the step's own timeout wins.
Duration Context::clamp(Duration ownTimeout) const {
    return std::min(ownTimeout, remaining());
}

Result<void> Context::sleepFor(Duration d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(m_state->mu);
    const auto limit = m_state->deadline ? std::min(until, *m_state->deadline) : until;
    // Wakes on cancel through cv, or at the earlier of the sleep's end and the deadline; the
    // predicate absorbs spurious wakeups. err(), read after unlocking, decides between success and
    // an early end.
    m_state->cv.wait_until(lock, limit, [&] { return m_state->canceled; });
    lock.unlock();
    if (auto e = err()) return fail(*e);
    return {};
}

// Ids start at 1, so 0 marks an empty handle. On an already canceled context fn runs at once, on
// the calling thread and outside mu, and the returned handle is empty.
Context::Registration Context::onCancel(std::function<void()> fn) const {
    Registration reg;
    {
        std::lock_guard lock(m_state->mu);
        if (!m_state->canceled) {
            reg.m_state = m_state;
            reg.m_id = m_state->nextId++;
            m_state->callbacks.emplace(reg.m_id, std::move(fn));
            return reg;
        }
    }
    fn();
    return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // This handle's own registration ends first; other is left empty with id 0.
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

Context::Registration::~Registration() {
    reset();
}

void Context::Registration::reset() noexcept {
    if (auto s = m_state.lock()) {
        {
            std::lock_guard lock(s->mu);
            s->callbacks.erase(m_id);
        }
        // Taking callbackMu blocks until a cancel() running callbacks on another thread has
        // finished. Because it is recursive, a callback that resets its own registration on that
        // thread does not deadlock.
        std::lock_guard waitForRunning(s->callbackMu);
    }
    m_state.reset();
    m_id = 0;
}

}  // namespace base
