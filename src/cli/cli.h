// SPDX-License-Identifier: Apache-2.0
// The command-line front end: one subcommand per camera workflow, all on the same core calls as
// the desktop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/error.h"

namespace cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;        // the operation failed
inline constexpr int kExitUsage = 2;          // the command line is wrong or misses something
inline constexpr int kExitInterrupted = 130;  // Ctrl-C or SIGTERM, as shells report SIGINT

// What a command may touch of the process, so tests can run commands in-process.
struct Io {
    std::ostream& out;  // results
    std::ostream& err;  // progress lines and the error line
    // The value of an environment variable, or nothing when it is unset.
    std::function<std::optional<std::string>(std::string_view name)> env;
    // Asks for a secret on the terminal without echo. Empty when there is no terminal to ask on.
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view prompt)> promptSecret;
    // Asks a question on the terminal and returns the typed line. Empty without a terminal.
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view prompt)> ask;
    // Hands the first interrupt (Ctrl-C, SIGTERM) to `cancel` until the handle is dropped. Empty
    // when the process's signals are not this command's to take.
    std::function<std::shared_ptr<void>(std::function<void()> cancel)> interrupts;
};

// The process's own streams, environment, terminal and signals (see Interrupts::install).
[[nodiscard]] Io processIo();

// A parsed subcommand, ready to run.
using Action = std::function<int(const Io& io)>;

// Each subcommand adds itself to the application; its parse callback stores its Action.
void addInspectCommand(CLI::App& app, Action& action);
void addSelfSignedCommand(CLI::App& app, Action& action);
void addAdoptCommand(CLI::App& app, Action& action);
void addAssignmentsCommand(CLI::App& app, Action& action);
void addEnrollCommand(CLI::App& app, Action& action);
void addMediaSigningCommand(CLI::App& app, Action& action);
void addCleanupCommand(CLI::App& app, Action& action);

// Parses the arguments and runs the chosen subcommand; returns the exit status.
[[nodiscard]] int run(int argc, const char* const* argv, const Io& io);

}  // namespace cli
