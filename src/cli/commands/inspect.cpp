// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli inspect: the camera's TLS state as the overview page or as JSON.
#include <memory>

#include "base/json.h"
#include "cli/cli.h"
#include "cli/connection_flags.h"
#include "cli/runner.h"
#include "cli/terminal.h"
#include "workflow/manager.h"
#include "workflow/overview_page.h"

namespace cli {

namespace {

struct InspectFlags {
    ConnectionFlags connection;
    bool json = false;
};

// The steps run in a fixed order: resolve the connection, inspect, then print one form. Any
// failure is returned as the Outcome before anything is written.
int runInspect(const Io& io, const InspectFlags& flags) {
    return runCommand(io, [&](Runner& runner) -> Outcome {
        auto options = resolveConnection(runner.session(), io, flags.connection);
        if (!options) return std::unexpected(options.error());
        options->Progress = runner.progress();

        // The options are moved into the manager here and are not touched again.
        auto inspection = workflow::New(std::move(*options)).Inspect(runner.operation());
        if (!inspection) return std::unexpected(inspection.error());
        if (flags.json)
            io.out << base::encodeJson(workflow::toJson(*inspection)) << "\n";
        else
            io.out << terminalSafe(workflow::overviewPage(*inspection)) << "\n";
        // The flush comes before the stream check, so a write error held in the buffer is caught
        // instead of being reported as success.
        io.out.flush();
        if (!io.out) return std::unexpected(base::Error("write standard output"));
        return {};
    });
}

}  // namespace

void addInspectCommand(CLI::App& app, Action& action) {
    auto* command = app.add_subcommand("inspect", "Read the camera's TLS state without changing it");
    // CLI11 writes the parsed values through references bound to this struct, so it is held in a
    // shared_ptr that the action can keep after this function returns.
    auto flags = std::make_shared<InspectFlags>();
    addConnectionFlags(*command, flags->connection);
    command->add_flag("--json", flags->json, "Print the inspection as JSON instead of the overview page");
    // The callback runs only after parsing selects this subcommand and merely stores the action,
    // so the camera is contacted later, when the action is called with an Io. The shared flags are
    // captured by value so they outlive this function, and action is captured by reference, so it
    // must outlive the parsed app.
    command->callback([&action, flags] { action = [flags](const Io& io) { return runInspect(io, *flags); }; });
}

}  // namespace cli
