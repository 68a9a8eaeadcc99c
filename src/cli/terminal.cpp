// SPDX-License-Identifier: Apache-2.0
#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "base/text.h"

namespace cli {

namespace {

constexpr char32_t kReplacement = U'\uFFFD';

bool isControl(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

}  // namespace

bool stdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

base::Result<std::string> promptWithoutEcho(std::string_view prompt) {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
        return base::fail(fmt::format("read password from terminal: {}", std::strerror(errno)));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        return base::fail(fmt::format("read password from terminal: {}", std::strerror(errno)));
    // Only now, so nothing typed ahead of the prompt is echoed.
    std::cerr << prompt << std::flush;
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!got) return base::fail("read password from terminal: no input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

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
