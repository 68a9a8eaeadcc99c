// SPDX-License-Identifier: Apache-2.0
// Ctrl-C and SIGTERM for the whole process: the first one cancels the running operation so its
// clean-up still runs, a second one (or the first while nothing runs) ends the process at once with
// status 130 after putting the terminal back as it was found.
#pragma once

#include <termios.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace cli {

class Interrupts {
  public:
    // Blocks SIGINT and SIGTERM in the calling thread and waits for them on a thread of its own.
    // Threads inherit the mask, so this must run in main before any other thread starts. Once.
    static Interrupts& install();

    // Until the returned handle is dropped, the first signal calls `cancel` (on the signal thread)
    // instead of ending the process. One target at a time.
    [[nodiscard]] std::shared_ptr<void> redirect(std::function<void()> cancel);

    // Puts the terminal back as it was at install() if anything changed it.
    void restoreTerminal() const;

  private:
    Interrupts();
    void wait();
    [[noreturn]] void exitNow() const;

    mutable std::mutex m_mu;
    std::function<void()> m_target;
    int m_signals = 0;
    std::optional<termios> m_terminal;  // standard input's settings at start, when it is a terminal
};

}  // namespace cli
