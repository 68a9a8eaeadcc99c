// SPDX-License-Identifier: Apache-2.0
// The command-line front end: one subcommand per camera workflow, all on the same core calls as
// the desktop.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the operation failed
inline constexpr int kExitUsage = 2;    // the command line is wrong or misses something

// What a command may touch of the process, so tests can run commands in-process.
struct Io {
    std::ostream& out;  // results
    std::ostream& err;  // progress lines and the error line
    // The value of an environment variable, or nothing when it is unset.
    std::function<std::optional<std::string>(std::string_view name)> env;
    // Asks for a secret on the terminal without echo. Empty when there is no terminal to ask on.
    std::function<base::Result<std::string>(std::string_view prompt)> promptSecret;
};

// The process's own streams, environment and terminal.
[[nodiscard]] Io processIo();

// A parsed subcommand, ready to run.
using Action = std::function<int(const Io& io)>;

// Each subcommand adds itself to the application; its parse callback stores its Action.
void addInspectCommand(CLI::App& app, Action& action);

// Parses the arguments and runs the chosen subcommand; returns the exit status.
[[nodiscard]] int run(int argc, const char* const* argv, const Io& io);

// Prints an error as one line on the error stream and returns the exit status for it:
// kExitUsage for errors of kind InvalidArgument, kExitFailure otherwise.
int reportError(const Io& io, const base::Error& err);

}  // namespace cli
