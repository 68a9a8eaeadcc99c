// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli adopt: accept the certificate the camera presents now, without changing it.
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "cli/cli.h"
#include "cli/connection_flags.h"
#include "cli/runner.h"
#include "credentials/credentials.h"
#include "workflow/adopt.h"
#include "workflow/manager.h"

namespace cli {

namespace {

// Held through a shared_ptr so the Action built in the parse callback still owns the flags after
// addAdoptCommand returns.
struct AdoptFlags {
    ConnectionFlags connection;
    std::optional<std::string> acceptFingerprint;
    bool json = false;
};

int runAdopt(const Io& io, const AdoptFlags& flags) {
    return runCommand(
        io,
        [&](Runner& runner) -> Outcome {
            // Connection flags are turned into workflow options first. Progress is then routed to
            // the runner so workflow messages go through it.
            auto options = resolveConnection(runner.session(), io, flags.connection);
            if (!options) return std::unexpected(options.error());
            options->Progress = runner.progress();

            // The confirmation either checks --accept-fingerprint or asks the operator. Its
            // explain() turns a declined or mismatched confirmation into the error that is
            // reported.
            WorkflowConfirmation confirmation(io, runner, flags.acceptFingerprint);
            auto result = workflow::New(*options).AdoptCurrent(runner.operation(), confirmation.callback());
            if (!result) return std::unexpected(confirmation.explain(result.error()));

            // Nothing on the camera changed, and the certificate is proven: a vault that refuses the
            // pin is only a warning.
            savePinOrWarn(runner, *options, result->HTTPSURL, result->Certificate.DER,
                          "The certificate was verified but its pin could not be saved: ");

            if (flags.json)
                io.out << base::encodeJson(workflow::toJson(*result)) << "\n";
            else
                io.out << "The current certificate is verified and adopted without changing the camera.\n";
            // Flushing and checking the stream makes a closed or full stdout a failure rather than
            // a silent success.
            io.out.flush();
            if (!io.out) return std::unexpected(base::Error("write standard output"));
            return {};
        },
        workflow::adoptDeadline());
}

}  // namespace

void addAdoptCommand(CLI::App& app, Action& action) {
    auto* command = app.add_subcommand("adopt", "Accept and pin the certificate the camera presents now");
    auto flags = std::make_shared<AdoptFlags>();
    addConnectionFlags(*command, flags->connection);
    addAcceptFingerprintFlag(*command, flags->acceptFingerprint);
    command->add_flag("--json", flags->json, "Print the result as JSON");
    // `action` is captured by reference and must outlive parsing. run() keeps it as a local until
    // the Action has been called.
    command->callback([&action, flags] { action = [flags](const Io& io) { return runAdopt(io, *flags); }; });
}

}  // namespace cli
