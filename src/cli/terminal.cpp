// SPDX-License-Identifier: Apache-2.0
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace cli {

namespace {

// U+FFFD, the Unicode replacement character.
constexpr char32_t kReplacement = U'\uFFFD';

// These are code points, not bytes: the C0 controls, DEL, and the C1 range U+0080 to U+009F.
bool isControl(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

}  // namespace

bool stdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

namespace {

// Puts standard input's terminal settings back when the read ends, however it ends.
class EchoOff {
  public:
    EchoOff() = default;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    // TCSAFLUSH also discards input that has not been read yet, so keystrokes typed after the line
    // do not reach the next reader.
    ~EchoOff() {
        if (m_active) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
    }

    // ECHO is cleared while ECHONL is set, so the operator's Enter still moves to a new line.
    // m_active is set only after tcsetattr succeeds, so the destructor never writes back settings
    // it did not change.
    [[nodiscard]] base::Result<void> start() {
        if (::tcgetattr(STDIN_FILENO, &m_saved) != 0) return base::fail(std::strerror(errno));
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return base::fail(std::strerror(errno));
        m_active = true;
        return {};
    }

  private:
    termios m_saved{};
    bool m_active = false;
};

class Pipe {
  public:
    // If pipe2 fails, both ends are set to -1, ok() reports false, and the destructor closes
    // nothing.
    Pipe() {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) m_fds[0] = m_fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    [[nodiscard]] bool ok() const { return m_fds[0] >= 0; }
    [[nodiscard]] int readEnd() const { return m_fds[0]; }
    // The write end is non-blocking, so a cancel callback never blocks its thread even if the pipe
    // is full. The result is ignored.
    void wake() const { (void)!::write(m_fds[1], "x", 1); }

  private:
    int m_fds[2];
};

// One line from standard input, given up when the context ends (Ctrl-C cancels it).
base::Result<std::string> readLine(const base::Context& ctx) {
    Pipe wake;
    if (!wake.ok()) return base::fail(std::strerror(errno));
    // The registration lives until the function returns, so the callback cannot touch wake after
    // it is destroyed.
    const auto registration = ctx.onCancel([&wake] { wake.wake(); });
    std::string line;
    for (;;) {
        // This check runs at the top of every pass, so after a wake-up or a poll timeout the
        // cancelled or expired context ends the loop with its own error.
        if (auto live = ctx.check(); !live) return base::fail(live.error());
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
        const auto left = ctx.remaining();
        // Remaining time becomes poll's millisecond timeout, rounded up so poll does not return
        // just before the deadline and spin. For example, 1.2 ms gives 2. The value is clamped to
        // INT_MAX, and a context with no deadline gives -1, which waits forever.
        const int timeout =
            left == base::Duration::max()
                ? -1
                : static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                                       std::numeric_limits<int>::max()));
        const int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(std::strerror(errno));
        }
        // The wake byte is never drained, so once the context is cancelled the pipe stays readable
        // and every pass goes back to the check above.
        if (n == 0 || (fds[1].revents & POLLIN) != 0) continue;  // the context check above decides
        char buf[512];
        const auto got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return base::fail(std::strerror(errno));
        }
        // End of input returns a partial line that has no line feed; with nothing read at all, it
        // is an error.
        if (got == 0) {
            if (line.empty()) return base::fail("no input");
            break;
        }
        line.append(buf, static_cast<std::size_t>(got));
        // A terminal hands over whole lines; whatever follows the first line feed was typed ahead.
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            break;
        }
    }
    // Handles input that ends lines with CRLF: "y\r\n" gives "y".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

base::Result<std::string> promptWithoutEcho(const base::Context& ctx, std::string_view prompt) {
    // The destructor restores the echo on every return path, including when readLine fails because
    // of cancellation.
    EchoOff echoOff;
    if (auto r = echoOff.start(); !r) return base::wrapFail("read password from terminal", r.error());
    // Only now, so nothing typed ahead of the prompt is echoed.
    std::cerr << prompt << std::flush;
    auto line = readLine(ctx);
    if (!line) return base::wrapFail("read password from terminal", line.error());
    return line;
}

base::Result<std::string> askOnTerminal(const base::Context& ctx, std::string_view prompt) {
    std::cerr << prompt << std::flush;
    auto line = readLine(ctx);
    if (!line) return base::wrapFail("read answer from terminal", line.error());
    return line;
}

// Decodes one rune at a time, advancing by the decoded size. For example, "a\x1b[31m" gives "a",
// U+FFFD, then "[31m".
std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto d = base::decodeRune(text);
        const char32_t c = d.valid ? d.rune : kReplacement;
        if (c == U'\n' || c == U'\t' || !isControl(c))
            base::appendRune(out, c);
        else
            base::appendRune(out, kReplacement);
        text.remove_prefix(d.size);
    }
    return out;
}

std::string oneLine(std::string_view text) {
    std::string safe = terminalSafe(text);
    std::string out;
    out.reserve(safe.size());
    // Iterating over bytes is enough here, because UTF-8 multi-byte sequences never contain the
    // bytes for line feed or tab. For example, "a\nb\tc" gives "a; b c".
    for (char c : safe) {
        if (c == '\n')
            out += "; ";
        else if (c == '\t')
            out += ' ';
        else
            out += c;
    }
    return out;
}

}  // namespace cli
