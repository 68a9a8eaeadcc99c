// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli enroll: CA enrollment in two halves joined by the journal file. prepare has the
// camera make a key and a request, complete installs what the CA issued (and resumes an interrupted
// run), status reads the journal without contacting the camera.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/connection_flags.h"
#include "cli/runner.h"
#include "cli/terminal.h"
#include "credentials/credentials.h"
#include "safefile/safefile.h"
#include "trust/csr.h"
#include "workflow/enrollment.h"
#include "workflow/enrollment_status.h"
#include "workflow/journal.h"
#include "workflow/key_profile.h"
#include "workflow/manager.h"
#include "workflow/self_signed.h"

namespace cli {

namespace {

// A zero httpsPort means --https-port was not given. When it is given, the Range check keeps it
// within 1..65535. An empty keyAlgorithm means no --key-algorithm; otherwise it is one of the four
// listed names.
struct PrepareFlags {
    ConnectionFlags connection;
    std::string journalPath;
    std::string csrPath;
    std::string commonName;
    std::vector<std::string> sans;
    int httpsPort = 0;
    std::string keyAlgorithm;
    std::optional<int> keyTimeoutSeconds;
    bool json = false;

    // The same value sets the camera key wait and the command deadline: "--key-timeout 300" gives
    // 300 seconds for both. Without the flag, workflow::kDefaultKeyTimeout is used.
    [[nodiscard]] base::Duration keyTimeout() const {
        return keyTimeoutSeconds ? base::Duration(std::chrono::seconds(*keyTimeoutSeconds))
                                 : workflow::kDefaultKeyTimeout;
    }
};

// The journal written by prepare and the issued chain are both required. acceptFingerprint is
// optional, and confirmation falls back to asking when it is absent.
struct CompleteFlags {
    ConnectionFlags connection;
    std::string journalPath;
    std::string chainPath;
    std::optional<std::string> acceptFingerprint;
    bool json = false;
};

// csrPath is optional. Status rewrites the CSR only when it is set.
struct StatusFlags {
    std::string journalPath;
    std::optional<std::string> csrPath;
    bool json = false;
};

// Refused before any contact: the request must not overwrite the journal it belongs to, and a
// folder that does not exist would only fail once the camera holds the new key.
Outcome checkOutputs(const std::string& csrPath, const std::string& journalPath) {
    // The empty-path checks come first, so an empty --csr-out is reported as a usage error before
    // the paths are compared.
    if (csrPath.empty()) return std::unexpected(usageFailure("--csr-out must not be empty"));
    if (journalPath.empty()) return std::unexpected(usageFailure("--journal must not be empty"));
    if (auto separate = safefile::CheckSeparateOutputs(csrPath, journalPath); !separate)
        return std::unexpected(Failure(separate.error(), true));
    return {};
}

// Shared tail of every enroll command: flush stdout and report a write failure as an error.
Outcome printed(const Io& io) {
    io.out.flush();
    if (!io.out) return std::unexpected(base::Error("write standard output"));
    return {};
}

// Order matters: outputs are checked, SANs validated, the connection resolved, then
// BeginEnrollment writes the journal. The CSR file is written only after that, so every step that
// can be refused runs before the camera makes a key.
int runPrepare(const Io& io, const PrepareFlags& flags) {
    return runCommand(
        io,
        [&](Runner& runner) -> Outcome {
            if (auto checked = checkOutputs(flags.csrPath, flags.journalPath); !checked) return checked;
            std::vector<std::string> sans;
            // Each SAN is trimmed: " cam.local " becomes "cam.local".
            for (const auto& san : flags.sans) sans.emplace_back(base::trimSpace(san));
            if (!sans.empty()) {
                // Run only to reject a malformed SAN before contact. The built extensions are
                // discarded.
                if (auto checked = workflow::certificateExtensions(sans); !checked)
                    return std::unexpected(Failure(base::Error::wrap("--san", checked.error()), true));
            }
            auto options = resolveConnection(runner.session(), io, flags.connection);
            if (!options) return std::unexpected(options.error());
            // The key wait comes from the flags, matching the deadline passed to runCommand below.
            options->KeyTimeout = flags.keyTimeout();
            options->Progress = runner.progress();

            // Prepare leaves ConfirmFingerprint null, so no fingerprint confirmation callback is
            // supplied here.
            const workflow::EnrollmentRequest request{
                .CommonName = std::string(base::trimSpace(flags.commonName)),
                .SANs = std::move(sans),
                .HTTPSPort = flags.httpsPort,
                .Algorithm = flags.keyAlgorithm,
                .ConfirmFingerprint = nullptr,
            };
            auto prepared = workflow::New(*options).BeginEnrollment(runner.operation(), flags.journalPath, request);
            if (!prepared) {
                // When the workflow kept the journal despite the failure, the operator is pointed
                // to `enroll status` to see what it holds.
                if (workflow::enrollmentJournalRetained(prepared.error()))
                    options->Progress("The journal " + flags.journalPath +
                                      " was kept; enroll status --journal shows what it recorded.");
                return std::unexpected(prepared.error());
            }

            // Only now: the journal already holds the request, so a failed write loses nothing.
            if (auto written = safefile::WritePublic(flags.csrPath, base::asBytes(prepared->CSRPEM)); !written)
                return std::unexpected(base::Error::withCause(
                    fmt::format("write CSR: {}; journal {} retains the public request and camera key ID for "
                                "inspection",
                                written.error().text(), base::quote(flags.journalPath)),
                    written.error()));

            // The JSON echoes what the journal recorded, not the flags. An empty SAN list is
            // written as [] because of EmptyList::Array.
            const auto& journal = prepared->Journal;
            if (flags.json) {
                base::JsonObject o;
                o.set("stage", journal.Stage)
                    .set("key_id", journal.KeyID)
                    .set("key_algorithm", journal.KeyAlgorithm)
                    .set("common_name", journal.CommonName)
                    .setList("sans", journal.SANs, base::EmptyList::Array)
                    .set("https_port", journal.HTTPSPort)
                    .set("csr_path", flags.csrPath)
                    .set("journal_path", flags.journalPath);
                io.out << base::encodeJson(o.build()) << "\n";
            } else {
                io.out << terminalSafe("CSR saved to " + flags.csrPath + ". The resumable journal is " +
                                       flags.journalPath + ".")
                       << "\n";
            }
            return printed(io);
        },
        workflow::enrollmentPrepareDeadline(flags.keyTimeout()));
}

int runComplete(const Io& io, const CompleteFlags& flags) {
    return runCommand(
        io,
        [&](Runner& runner) -> Outcome {
            // The chain file is read before the connection is resolved, so an unreadable chain
            // stops before the camera is contacted.
            if (flags.journalPath.empty()) return std::unexpected(usageFailure("--journal must not be empty"));
            auto chain = safefile::ReadFile(flags.chainPath);
            if (!chain) return std::unexpected(Failure(base::Error::wrap("read chain file", chain.error()), true));
            auto options = resolveConnection(runner.session(), io, flags.connection);
            if (!options) return std::unexpected(options.error());
            options->Progress = runner.progress();

            WorkflowConfirmation confirmation(io, runner, flags.acceptFingerprint);
            // Only the confirmation callback is set. Complete takes the name, SANs, port and
            // algorithm from the journal.
            workflow::EnrollmentRequest request;
            request.ConfirmFingerprint = confirmation.callback();
            auto result =
                workflow::New(*options).CompleteEnrollment(runner.operation(), flags.journalPath, *chain, request);
            // A refused or mismatched fingerprint is reported through explain().
            if (!result) return std::unexpected(confirmation.explain(result.error()));

            // The camera serves the new identity now: a pin the vault will not take is only a warning.
            savePinOrWarn(runner, *options, result->HTTPSURL, result->Certificate.DER,
                          "The certificate is verified, but its OS-vault pin could not be saved: ");

            // The JSON result comes from the workflow's own toJson. The text form names the
            // verified HTTPS URL.
            if (flags.json)
                io.out << base::encodeJson(workflow::toJson(*result)) << "\n";
            else
                io.out << terminalSafe("Issued identity activated and verified at " + result->HTTPSURL) << "\n";
            return printed(io);
        },
        workflow::enrollmentCompleteDeadline());
}

// The runner is unused: status reads only the journal file and never contacts the camera.
int runStatus(const Io& io, const StatusFlags& flags) {
    return runCommand(io, [&](Runner&) -> Outcome {
        if (flags.journalPath.empty()) return std::unexpected(usageFailure("--journal must not be empty"));
        if (flags.csrPath) {
            // checkOutputs runs only when --csr-out is given, and it refuses a CSR path that would
            // collide with the journal.
            if (auto checked = checkOutputs(*flags.csrPath, flags.journalPath); !checked) return checked;
        }
        auto journal = workflow::LoadJournal(flags.journalPath);
        if (!journal) return std::unexpected(journal.error());
        const auto status = workflow::describeEnrollmentJournal(*journal);

        if (flags.csrPath) {
            // An empty CSR means the journal was written at a stage before the request existed.
            // The error names that stage.
            if (journal->CSRDER.empty())
                return std::unexpected(base::Error("journal " + base::quote(flags.journalPath) +
                                                   " holds no CSR yet; its stage is " + base::quote(journal->Stage)));
            // A damaged request would only fail at the CA, days later.
            if (auto parsed = trust::ParseCSR(journal->CSRDER); !parsed)
                return std::unexpected(base::Error::wrap("journal contains an invalid CSR", parsed.error()));
            // The request is stored as DER in the journal and converted to PEM for the CA.
            const std::string pem = workflow::encodeCSRPEM(journal->CSRDER);
            if (auto written = safefile::WritePublic(*flags.csrPath, base::asBytes(pem)); !written)
                return std::unexpected(base::Error::wrap("write CSR", written.error()));
        }

        if (flags.json) {
            auto json = workflow::toJson(status);
            // csr_path is added to the JSON only when a CSR file was written.
            if (flags.csrPath) json["csr_path"] = *flags.csrPath;
            io.out << base::encodeJson(json) << "\n";
        } else {
            // The status text is written as-is, and the CSR note is added only when --csr-out was
            // given.
            io.out << terminalSafe(workflow::enrollmentStatusText(status));
            if (flags.csrPath) io.out << terminalSafe("CSR saved to " + *flags.csrPath) << "\n";
        }
        return printed(io);
    });
}

}  // namespace

// Registers prepare, complete and status under one group that needs exactly one of them. Each
// subcommand's callback stores its Action with its own shared flags.
void addEnrollCommand(CLI::App& app, Action& action) {
    auto* group = app.add_subcommand("enroll", "Enrol the camera's HTTPS identity with your own CA");
    group->require_subcommand(1);

    auto* prepare = group->add_subcommand(
        "prepare", "Have the camera create a key and a CSR for your CA; the journal records the enrollment");
    auto prepareFlags = std::make_shared<PrepareFlags>();
    addConnectionFlags(*prepare, prepareFlags->connection);
    prepare->add_option("--journal", prepareFlags->journalPath, "The enrollment journal to create (must not exist)")
        ->required();
    prepare->add_option("--csr-out", prepareFlags->csrPath, "Where to write the CSR (PEM) for your CA")->required();
    // Left empty when absent. The help text promises the camera's host as the default.
    prepare->add_option("--common-name", prepareFlags->commonName, "Common name (default: the camera's host)");
    prepare->add_option("--san", prepareFlags->sans, "A DNS name or IP address to request; repeat for more");
    prepare->add_option("--https-port", prepareFlags->httpsPort, "HTTPS port to enable (default: the camera's)")
        ->check(CLI::Range(1, 65535));
    // IsMember makes a misspelled algorithm a parse error (exit 2) before anything runs.
    prepare
        ->add_option("--key-algorithm", prepareFlags->keyAlgorithm,
                     "Camera key: rsa-2048 (default), rsa-3072, ecc-p256 or ecc-p384")
        ->check(CLI::IsMember({std::string(workflow::kKeyRSA2048), std::string(workflow::kKeyRSA3072),
                               std::string(workflow::kKeyECCP256), std::string(workflow::kKeyECCP384)}));
    // Accepted range is 1..3600 seconds. Without the flag, keyTimeout() falls back to the workflow
    // default.
    prepare
        ->add_option("--key-timeout", prepareFlags->keyTimeoutSeconds,
                     "Seconds to wait for the camera to generate its key (default 180)")
        ->check(CLI::Range(1, 3600));
    prepare->add_flag("--json", prepareFlags->json, "Print the result as JSON");
    prepare->callback(
        [&action, prepareFlags] { action = [prepareFlags](const Io& io) { return runPrepare(io, *prepareFlags); }; });

    auto* complete = group->add_subcommand(
        "complete", "Validate the chain your CA issued, then install, assign and verify it; resumes any stage");
    auto completeFlags = std::make_shared<CompleteFlags>();
    addConnectionFlags(*complete, completeFlags->connection);
    complete->add_option("--journal", completeFlags->journalPath, "The journal written by enroll prepare")->required();
    complete->add_option("--chain", completeFlags->chainPath, "The issued chain, leaf first (PEM or DER)")->required();
    addAcceptFingerprintFlag(*complete, completeFlags->acceptFingerprint);
    complete->add_flag("--json", completeFlags->json, "Print the result as JSON");
    complete->callback([&action, completeFlags] {
        action = [completeFlags](const Io& io) { return runComplete(io, *completeFlags); };
    });

    auto* status = group->add_subcommand(
        "status", "Show what a journal recorded and what enroll complete would do next, without the camera");
    auto statusFlags = std::make_shared<StatusFlags>();
    status->add_option("--journal", statusFlags->journalPath, "The enrollment journal")->required();
    // Optional, so a plain status never writes a file.
    status->add_option("--csr-out", statusFlags->csrPath, "Write the journal's CSR (PEM) to this file again");
    status->add_flag("--json", statusFlags->json, "Print the status as JSON");
    status->callback(
        [&action, statusFlags] { action = [statusFlags](const Io& io) { return runStatus(io, *statusFlags); }; });
}

}  // namespace cli
