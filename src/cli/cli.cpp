// SPDX-License-Identifier: Apache-2.0
#include "cli/cli.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/interrupts.h"
#include "cli/terminal.h"
#include "version/version.h"

namespace cli {

namespace {

// Appended as the help footer of the application and of each top-level subcommand, so every --help
// shows the same exit codes.
constexpr std::string_view kExitStatusHelp =
    "Exit status: 0 success, 1 the operation failed, 2 usage error (a wrong or missing option or input), "
    "130 interrupted (Ctrl-C or SIGTERM; a second one ends the program at once).";

}  // namespace

Io processIo() {
    return Io{
        .out = std::cout,
        .err = std::cerr,
        .env = [](std::string_view name) -> std::optional<std::string> {
            // getenv needs a NUL-terminated name, so the view is copied into a std::string first.
            // The value is copied out before it is returned.
            const char* value = std::getenv(std::string(name).c_str());
            if (!value) return std::nullopt;
            return std::string(value);
        },
        .promptSecret = stdinIsTerminal() ? std::function(promptWithoutEcho) : nullptr,
        .ask = stdinIsTerminal() ? std::function(askOnTerminal) : nullptr,
        .interrupts = [](std::function<void()> cancel) { return Interrupts::install().redirect(std::move(cancel)); },
    };
}

// Each add*Command registers a subcommand whose parse callback assigns `action`. The command
// therefore runs only after parsing succeeds, and it reports its own exit status.
int run(int argc, const char* const* argv, const Io& io) {
    CLI::App app("Manage the TLS identity of one ONVIF camera.", "orbelin-vestrel-cli");
    app.set_version_flag("--version", version::Full(), "Print the version line and exit");
    app.require_subcommand(1);
    app.footer(std::string(kExitStatusHelp));
    Action action;
    addInspectCommand(app, action);
    addSelfSignedCommand(app, action);
    addAdoptCommand(app, action);
    addAssignmentsCommand(app, action);
    addEnrollCommand(app, action);
    addMediaSigningCommand(app, action);
    addCleanupCommand(app, action);
    for (auto* command : app.get_subcommands({})) command->footer(std::string(kExitStatusHelp));

    try {
        // Parsing fires the chosen subcommand's callback, which fills `action`. Help and version
        // requests arrive as exceptions and exit 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        io.out << app.help();
        return kExitOK;
    } catch (const CLI::CallForAllHelp&) {
        io.out << app.help("", CLI::AppFormatMode::All);
        return kExitOK;
    } catch (const CLI::CallForVersion& e) {
        io.out << e.what() << "\n";
        return kExitOK;
    } catch (const CLI::ExtrasError&) {
        // CLI11's own message lists every stray word, which may be a secret typed after an option
        // that does not exist (--password); name only what looks like an option.
        std::vector<std::string> options;
        // Only words starting with '-' are reported, cut at '=': "--colour=red" becomes
        // "--colour", so a value never reaches the error stream.
        for (const auto& arg : app.remaining(true))
            if (arg.starts_with("-")) options.push_back(arg.substr(0, arg.find('=')));
        io.err << "orbelin-vestrel-cli: "
               << (options.empty() ? std::string("unexpected arguments")
                                   : "unknown options: " + oneLine(base::join(options, " ")))
               << "\nRun with --help for usage." << std::endl;
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        io.err << "orbelin-vestrel-cli: " << oneLine(e.what()) << "\n"
               << "Run with --help for usage." << std::endl;
        return kExitUsage;
    }
    // An empty action means no subcommand callback ran, which is treated as a usage error.
    if (!action) return kExitUsage;
    return action(io);
}

}  // namespace cli
