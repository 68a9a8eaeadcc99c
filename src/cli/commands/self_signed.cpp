// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli self-signed: create, renew or verify the camera's self-signed HTTPS identity.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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
#include "trust/certificate.h"
#include "workflow/key_profile.h"
#include "workflow/manager.h"
#include "workflow/self_signed.h"

namespace cli {

namespace {

// Field defaults double as the option defaults: auto key, 365 valid days, renewal within 30 days.
// httpsPort stays 0 unless --https-port is given, and that option itself accepts only 1 to 65535.
struct SelfSignedFlags {
    ConnectionFlags connection;
    std::string keyAlgorithm{workflow::kKeyAuto};
    std::string commonName;
    std::vector<std::string> sans;
    int validDays = 365;
    int renewWithinDays = 30;
    int httpsPort = 0;
    std::optional<std::string> exportPath;
    bool forceRenew = false;
    bool requireSAN = false;
    std::optional<int> keyTimeoutSeconds;
    std::optional<std::string> acceptFingerprint;
    bool acceptNewCertificate = false;
    bool json = false;

    [[nodiscard]] base::Duration keyTimeout() const {
        return keyTimeoutSeconds ? base::Duration(std::chrono::seconds(*keyTimeoutSeconds))
                                 : workflow::kDefaultKeyTimeout;
    }
};

// Everything the camera is not needed for, so a wrong command line changes nothing.
std::expected<std::vector<std::string>, Failure> checkInput(const SelfSignedFlags& flags) {
    // SANs are trimmed and validated through certificateExtensions only when at least one is
    // given. The trimmed list is returned so the request uses the same values that passed the
    // check.
    std::vector<std::string> sans;
    for (const auto& san : flags.sans) sans.emplace_back(base::trimSpace(san));
    if (!sans.empty()) {
        if (auto checked = workflow::certificateExtensions(sans); !checked)
            return std::unexpected(Failure(base::Error::wrap("--san", checked.error()), true));
    }
    // Only the target folder is checked, not the file. A bare name such as cert.pem has an empty
    // parent, which is treated as the current folder. The error_code overload of is_directory
    // reports failure as false instead of throwing.
    if (flags.exportPath) {
        if (flags.exportPath->empty()) return std::unexpected(usageFailure("--export must not be empty"));
        std::filesystem::path folder = std::filesystem::path(*flags.exportPath).parent_path();
        if (folder.empty()) folder = ".";
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec))
            return std::unexpected(
                usageFailure(fmt::format("--export: folder {} does not exist", base::quote(folder.string()))));
    }
    return sans;
}

int runSelfSigned(const Io& io, const SelfSignedFlags& flags) {
    return runCommand(
        io,
        [&](Runner& runner) -> Outcome {
            // The flag checks run before the connection is resolved, so a wrong command line
            // changes nothing on the camera.
            auto sans = checkInput(flags);
            if (!sans) return std::unexpected(sans.error());
            auto options = resolveConnection(runner.session(), io, flags.connection);
            if (!options) return std::unexpected(options.error());
            options->KeyTimeout = flags.keyTimeout();

            auto progress = runner.progress();
            options->Progress = progress;

            // The default confirmation asks the user or matches --accept-fingerprint.
            // --accept-new-certificate replaces it with an automatic check.
            WorkflowConfirmation confirmation(io, runner, flags.acceptFingerprint);
            workflow::ConfirmFingerprint confirm = confirmation.callback();
            if (flags.acceptNewCertificate) {
                // The lambda captures progress by reference; that is valid because confirm is used
                // only during the SelfSigned call below.
                confirm = [&](const trust::Certificate& c, workflow::CertificateOrigin origin) {
                    // Any certificate this run did not create is refused, with a pointer to
                    // --accept-fingerprint, which CLI11 will not accept together with this flag.
                    if (origin != workflow::CertificateOrigin::CreatedByThisRun) {
                        progress("The camera already has this certificate (SHA-256 " + c.Fingerprint +
                                 "); --accept-new-certificate accepts only one this run creates: use "
                                 "--accept-fingerprint to confirm it.");
                        return false;
                    }
                    progress("Accepted the new camera certificate with SHA-256 fingerprint " + c.Fingerprint);
                    return true;
                };
            }

            // The request takes the trimmed common name and the trimmed SANs from checkInput. The
            // SANs are moved in because they are not needed afterwards.
            const workflow::SelfSignedRequest request{
                .Algorithm = flags.keyAlgorithm,
                .CommonName = std::string(base::trimSpace(flags.commonName)),
                .SANs = std::move(*sans),
                .ValidDays = flags.validDays,
                .RenewBeforeDays = flags.renewWithinDays,
                .HTTPSPort = flags.httpsPort,
                .ForceRenewal = flags.forceRenew,
                .RequireSANs = flags.requireSAN,
            };
            const auto manager = workflow::New(*options);
            auto result = manager.SelfSigned(runner.operation(), request, confirm);
            // The error goes through confirmation.explain before it is returned.
            if (!result) return std::unexpected(confirmation.explain(result.error()));

            // The camera is set up now: a pin the vault will not take is only a warning.
            savePinOrWarn(runner, *options, result->HTTPSURL, result->Certificate.DER,
                          "The certificate is verified, but its OS-vault pin could not be saved: ");

            // Warnings from the workflow are joined with spaces after a single "Warning:" label.
            std::string message =
                "Self-signed certificate " + result->Action + "; HTTPS verified at " + result->HTTPSURL;
            if (!result->Warnings.empty()) message += ". Warning: " + base::join(result->Warnings, " ");
            // A failed export is held back so the result is still printed. It is returned after
            // the flush, and it takes precedence over a stdout write error.
            std::optional<base::Error> exportFailed;
            if (flags.exportPath) {
                // The exported file is the certificate's DER encoded as PEM. On success the saved
                // path is added to the text message only; JSON output never mentions the export.
                const std::string pem = trust::EncodePEM(result->Certificate.DER);
                if (auto written = safefile::WritePublic(*flags.exportPath, base::asBytes(pem)); !written)
                    exportFailed = base::Error::wrap("Public-certificate export failed", written.error());
                else
                    message += ". Public certificate saved to " + *flags.exportPath;
            }

            if (flags.json)
                io.out << base::encodeJson(workflow::toJson(*result)) << "\n";
            else
                io.out << terminalSafe(message) << "\n";
            io.out.flush();
            // The export failure is checked first, so it is the error reported even when stdout
            // also failed.
            if (exportFailed) return std::unexpected(*exportFailed);
            if (!io.out) return std::unexpected(base::Error("write standard output"));
            return {};
        },
        workflow::selfSignedDeadline(flags.keyTimeout()));
}

}  // namespace

void addSelfSignedCommand(CLI::App& app, Action& action) {
    auto* command =
        app.add_subcommand("self-signed", "Create, renew, or verify the camera's self-signed HTTPS identity");
    auto flags = std::make_shared<SelfSignedFlags>();
    addConnectionFlags(*command, flags->connection);
    // self-signed accepts a wider set of key algorithms than media-signing enroll prepare, adding
    // rsa-3072 and ecc-p384.
    command
        ->add_option("--key-algorithm", flags->keyAlgorithm,
                     "Key of a new identity: auto (prefer P-256), rsa-2048, rsa-3072, ecc-p256 or ecc-p384")
        ->check(CLI::IsMember({std::string(workflow::kKeyAuto), std::string(workflow::kKeyRSA2048),
                               std::string(workflow::kKeyRSA3072), std::string(workflow::kKeyECCP256),
                               std::string(workflow::kKeyECCP384)}));
    command->add_option("--common-name", flags->commonName, "Common name (default: the current one, else the host)");
    command->add_option("--san", flags->sans, "A DNS name or IP address for the certificate; repeat for more");
    command->add_option("--valid-days", flags->validDays, "Validity of a new certificate in days (default 365)")
        ->check(CLI::Range(1, 3650));
    command
        ->add_option("--renew-within-days", flags->renewWithinDays,
                     "Replace the certificate when it expires within this many days (default 30)")
        ->check(CLI::Range(0, 3650));
    command->add_option("--https-port", flags->httpsPort, "HTTPS port (default: the camera's)")
        ->check(CLI::Range(1, 65535));
    command->add_option("--export", flags->exportPath, "Also write the public certificate to this PEM file");
    command->add_flag("--force-renew", flags->forceRenew, "Replace the active self-signed certificate now");
    command->add_flag("--require-san", flags->requireSAN, "Reject cameras that omit requested SANs");
    command
        ->add_option("--key-timeout", flags->keyTimeoutSeconds,
                     "Seconds to wait for the camera to generate its key (default 180)")
        ->check(CLI::Range(1, 3600));
    addAcceptFingerprintFlag(*command, flags->acceptFingerprint);
    auto* acceptNew = command->add_flag("--accept-new-certificate", flags->acceptNewCertificate,
                                        "Accept the certificate this run creates without asking, and print its "
                                        "fingerprint; an existing certificate is not accepted");
    // This relies on addAcceptFingerprintFlag having registered --accept-fingerprint just above;
    // CLI11's get_option throws if the option does not exist.
    acceptNew->excludes(command->get_option("--accept-fingerprint"));
    command->add_flag("--json", flags->json, "Print the result as JSON");
    command->callback([&action, flags] { action = [flags](const Io& io) { return runSelfSigned(io, *flags); }; });
}

}  // namespace cli
