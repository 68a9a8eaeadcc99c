// SPDX-License-Identifier: Apache-2.0
#include "cli/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "cli/cli.h"

namespace cli {

namespace {

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

Interrupts::Interrupts() {
    termios t{};
    if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &t) == 0) m_terminal = t;
}

Interrupts& Interrupts::install() {
    // Never destroyed: the signal thread uses it until the process ends.
    static Interrupts* const self = [] {
        auto* s = new Interrupts();
        const sigset_t set = interruptSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([s] { s->wait(); }).detach();
        return s;
    }();
    return *self;
}

// Signals are taken synchronously with sigwait, so everything here is ordinary thread code rather
// than an async-signal handler.
void Interrupts::wait() {
    const sigset_t set = interruptSignals();
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) continue;
        std::function<void()> target;
        {
            std::lock_guard lock(m_mu);
            if (++m_signals == 1) target = m_target;
        }
        if (!target) exitNow();
        target();
    }
}

std::shared_ptr<void> Interrupts::redirect(std::function<void()> cancel) {
    {
        std::lock_guard lock(m_mu);
        m_target = std::move(cancel);
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(m_mu);
        m_target = nullptr;
    });
}

void Interrupts::restoreTerminal() const {
    if (!m_terminal) return;
    // Only when something changed it: tcsetattr from a background job would stop the process.
    termios now{};
    if (::tcgetattr(STDIN_FILENO, &now) == 0 && sameSettings(now, *m_terminal)) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &*m_terminal);
}

void Interrupts::exitNow() const {
    restoreTerminal();
    constexpr std::string_view kMessage = "\norbelin-vestrel-cli: interrupted\n";
    (void)!::write(STDERR_FILENO, kMessage.data(), kMessage.size());
    ::_exit(kExitInterrupted);
}

}  // namespace cli
