// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli media-signing inspect|assign|remove|encoder|enroll: the camera's Media Signing
// identities and per-encoder switch, and enrollment of a user signing identity with the operator's
// CA. Every change is followed by a fresh inspection, which is what gets printed, so the output
// always shows the camera as read back.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/connection_flags.h"
#include "cli/runner.h"
#include "cli/terminal.h"
#include "safefile/safefile.h"
#include "workflow/enrollment.h"
#include "workflow/journal.h"
#include "workflow/key_profile.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"
#include "workflow/media_signing_text.h"

namespace cli {

namespace {

// One instance backs each media-signing subcommand. pathID is read by assign and remove; token,
// enable and disable are read only by encoder.
struct MediaSigningFlags {
    ConnectionFlags connection;
    bool json = false;
    std::string pathID;
    std::string token;
    bool enable = false;
    bool disable = false;
};

// The change a subcommand makes before the inspection; empty for inspect.
using Change = std::function<base::Result<void>(const base::Context& ctx, const workflow::Manager& manager)>;

// The same view as the desktop tab: status, then the choices it would offer.
std::string inspectionText(const workflow::MediaSigningInspection& inspection) {
    // The status text is always printed. A camera that does not support Media Signing stops here,
    // with no lists of choices.
    std::string text = workflow::mediaSigningStatusText(inspection) + "\n";
    if (!inspection.Supported) return text;
    // Each list appends its heading and then one two-space-indented label per choice, or "(none)"
    // when there are no choices, so an empty list still shows up.
    const auto list = [&](std::string_view heading, const std::vector<workflow::MediaSigningChoice>& choices) {
        text += "\n" + std::string(heading) + "\n";
        if (choices.empty()) text += "  (none)\n";
        for (const auto& choice : choices) text += "  " + choice.Label + "\n";
    };
    list("Assignable certificate paths:", workflow::assignableMediaSigningPaths(inspection));
    list("Video encoders:", workflow::signingEncoders(inspection));
    return text;
}

// Input checks run before the connection is resolved, so a usage error comes before any password
// prompt. The optional change runs next, then the read-back inspection. If the change fails, the
// error is returned and no inspection is printed.
int runMediaSigning(const Io& io, const MediaSigningFlags& flags, const std::function<Outcome()>& checkInput,
                    const Change& change) {
    return runCommand(io, [&](Runner& runner) -> Outcome {
        if (checkInput) {
            if (auto checked = checkInput(); !checked) return checked;
        }
        auto options = resolveConnection(runner.session(), io, flags.connection);
        if (!options) return std::unexpected(options.error());
        // The progress callback is kept in a local because options is moved into the manager below
        // and progress is still needed after the read-back.
        const auto progress = runner.progress();
        options->Progress = progress;
        const auto manager = workflow::New(std::move(*options));

        // An empty Change, as for inspect, goes straight to reading the camera.
        if (change) {
            if (auto changed = change(runner.operation(), manager); !changed) return std::unexpected(changed.error());
        }
        auto inspection = manager.InspectMediaSigning(runner.operation());
        if (!inspection) return std::unexpected(inspection.error());
        // The read-back notice is sent only by subcommands that changed something, and only once
        // the inspection has succeeded.
        if (change) progress(std::string(workflow::kMediaSigningReadBackMessage));

        // No newline is added to the text form because inspectionText already ends every line with
        // one.
        if (flags.json)
            io.out << base::encodeJson(workflow::toJson(*inspection)) << "\n";
        else
            io.out << terminalSafe(inspectionText(*inspection));
        io.out.flush();
        if (!io.out) return std::unexpected(base::Error("write standard output"));
        return {};
    });
}

// Builds one media-signing subcommand from three optional hooks: addFlags registers extra options,
// checkInput validates the parsed flags, and makeChange turns them into the Change. Passing
// nullptr for all three gives a read-only inspection. The command is returned so callers can
// adjust it.
CLI::App* addSubcommand(CLI::App& group, Action& action, std::string name, std::string description,
                        const std::function<void(CLI::App&, MediaSigningFlags&)>& addFlags,
                        const std::function<Outcome(const MediaSigningFlags&)>& checkInput,
                        const std::function<Change(const MediaSigningFlags&)>& makeChange) {
    auto* command = group.add_subcommand(std::move(name), std::move(description));
    auto flags = std::make_shared<MediaSigningFlags>();
    addConnectionFlags(*command, flags->connection);
    if (addFlags) addFlags(*command, *flags);
    command->add_flag("--json", flags->json, "Print the inspection read back from the camera as JSON");
    // checkInput and makeChange are copied into the callback and then into the action, because the
    // std::function arguments are references that do not outlive registration.
    command->callback([&action, flags, checkInput, makeChange] {
        action = [flags, checkInput, makeChange](const Io& io) {
            // This wrapper captures the action's own checkInput and flags by reference. That is
            // sound only because it is used within the runMediaSigning call below.
            const auto check =
                checkInput ? std::function<Outcome()>([&] { return checkInput(*flags); }) : std::function<Outcome()>();
            // makeChange is called when the action runs, after parsing, so the Change copies the
            // final flag values.
            return runMediaSigning(io, *flags, check, makeChange ? makeChange(*flags) : Change());
        };
    });
    return command;
}

// Blank values are refused here, before a password is asked for or the camera is contacted.
Outcome requireValue(std::string_view option, std::string_view value) {
    // A value that is only whitespace counts as blank. The value itself is not trimmed here;
    // callers pass the original value on.
    if (base::trimSpace(value).empty()) return std::unexpected(usageFailure(std::string(option) + " is required"));
    return {};
}

// ---- enroll ----

struct EnrollFlags {
    // Each enroll subcommand fills only the fields it registers. For example, export leaves
    // connection untouched, and only prepare sets commonName, keyAlgorithm and keyMode.
    ConnectionFlags connection;
    std::string journalPath;
    std::string csrPath;
    std::string chainPath;
    std::string commonName;
    // keyAlgorithm and keyMode are optional so that an absent option can be told apart from a
    // given one. When absent, they are passed to the workflow as empty strings.
    std::optional<std::string> keyAlgorithm;
    std::optional<std::string> keyMode;
    std::optional<int> keyTimeoutSeconds;
    bool json = false;

    // A given --key-timeout becomes that many seconds, so 90 gives a 90 s Duration; otherwise the
    // workflow default applies. The same value also sizes the command deadline in prepare and
    // resume.
    [[nodiscard]] base::Duration keyTimeout() const {
        return keyTimeoutSeconds ? base::Duration(std::chrono::seconds(*keyTimeoutSeconds))
                                 : workflow::kDefaultKeyTimeout;
    }
};

// Refused before any contact: the request must not overwrite the journal it belongs to, and a
// folder that does not exist would only fail once the camera holds the new key.
Outcome checkEnrollOutputs(const EnrollFlags& flags) {
    // Both --journal and --csr must be non-blank before the two paths are compared, so
    // CheckSeparateOutputs never sees an empty path.
    if (auto checked = requireValue("--journal", flags.journalPath); !checked) return checked;
    if (auto checked = requireValue("--csr", flags.csrPath); !checked) return checked;
    if (auto separate = safefile::CheckSeparateOutputs(flags.csrPath, flags.journalPath); !separate)
        return std::unexpected(Failure(separate.error(), true));
    return {};
}

// Flushes before checking the stream so a write error still in the buffer becomes a failure rather
// than a silent success.
Outcome flushed(const Io& io) {
    io.out.flush();
    if (!io.out) return std::unexpected(base::Error("write standard output"));
    return {};
}

// What a script needs to find the enrollment again: both files and the journal's identity.
base::Json enrollmentJson(const workflow::Journal& journal, const EnrollFlags& flags) {
    // The keys come straight from the journal plus the two paths given on the command line.
    // Prepare, resume and export all emit this same shape.
    base::JsonObject o;
    o.set("stage", journal.Stage)
        .set("enrollment_id", journal.EnrollmentID)
        .set("key_id", journal.KeyID)
        .set("key_algorithm", journal.KeyAlgorithm)
        .set("key_mode", journal.KeyMode)
        .set("csr_path", flags.csrPath)
        .set("journal_path", flags.journalPath);
    return o.build();
}

// The CSR is written before anything is printed. If that write fails, the error names the journal
// path and keeps the write error as its cause.
Outcome printPrepared(const Io& io, const EnrollFlags& flags, const workflow::EnrollmentPreparation& prepared) {
    // Only now: the journal already holds the request, so a failed write loses nothing.
    if (auto written = safefile::WritePublic(flags.csrPath, base::asBytes(prepared.CSRPEM)); !written)
        return std::unexpected(base::Error::withCause(
            fmt::format("write CSR: {}; journal {} retains the public request and camera key ID for inspection",
                        written.error().text(), base::quote(flags.journalPath)),
            written.error()));
    // The text form echoes both paths so the user knows which journal to pass to a later resume or
    // complete.
    if (flags.json)
        io.out << base::encodeJson(enrollmentJson(prepared.Journal, flags)) << "\n";
    else
        io.out << terminalSafe("CSR saved to " + flags.csrPath + ". The resumable journal is " + flags.journalPath +
                               ".")
               << "\n";
    return flushed(io);
}

int runEnrollPrepare(const Io& io, const EnrollFlags& flags) {
    return runCommand(
        io,
        [&](Runner& runner) -> Outcome {
            // These checks need no camera, so a bad command line fails before a password is asked
            // for or a key is created.
            if (auto checked = checkEnrollOutputs(flags); !checked) return checked;
            // The profile of "same" comes from the assigned leaf; an algorithm would be ignored.
            if (flags.keyAlgorithm && flags.keyMode == "same")
                return std::unexpected(usageFailure("--key-algorithm cannot be combined with --key-mode same"));
            auto options = resolveConnection(runner.session(), io, flags.connection);
            if (!options) return std::unexpected(options.error());
            // The key timeout goes into the connection options and also into the runCommand
            // deadline below, so both scale with --key-timeout.
            options->KeyTimeout = flags.keyTimeout();
            options->Progress = runner.progress();

            // options is passed without being moved because the failure branch below still calls
            // its Progress. The common name is trimmed before it reaches the workflow.
            auto prepared = workflow::New(*options).BeginMediaSigningEnrollment(
                runner.operation(), flags.journalPath, base::trimSpace(flags.commonName),
                flags.keyAlgorithm.value_or(""), flags.keyMode.value_or(""));
            // Only errors the workflow reports as leaving the journal in place get the resume
            // hint; any other error is returned as it is.
            if (!prepared) {
                if (workflow::enrollmentJournalRetained(prepared.error()))
                    options->Progress("The journal " + flags.journalPath +
                                      " was kept; media-signing enroll resume --journal continues from it once "
                                      "the cause is fixed.");
                return std::unexpected(prepared.error());
            }
            return printPrepared(io, flags, *prepared);
        },
        workflow::enrollmentPrepareDeadline(flags.keyTimeout()));
}

// Resume runs the same output checks as prepare but takes no key algorithm or mode; everything
// else comes from the journal.
int runEnrollResume(const Io& io, const EnrollFlags& flags) {
    return runCommand(
        io,
        [&](Runner& runner) -> Outcome {
            if (auto checked = checkEnrollOutputs(flags); !checked) return checked;
            auto options = resolveConnection(runner.session(), io, flags.connection);
            if (!options) return std::unexpected(options.error());
            options->KeyTimeout = flags.keyTimeout();
            options->Progress = runner.progress();

            auto prepared = workflow::New(*options).ResumeMediaSigningEnrollment(runner.operation(), flags.journalPath);
            if (!prepared) return std::unexpected(prepared.error());
            return printPrepared(io, flags, *prepared);
        },
        workflow::enrollmentPrepareDeadline(flags.keyTimeout()));
}

// Complete needs the journal but not --csr, so checkEnrollOutputs is not used. The chain file is
// read before the connection is resolved, so a missing or unreadable file fails before any
// password prompt.
int runEnrollComplete(const Io& io, const EnrollFlags& flags) {
    return runCommand(
        io,
        [&](Runner& runner) -> Outcome {
            if (auto checked = requireValue("--journal", flags.journalPath); !checked) return checked;
            auto chain = safefile::ReadFile(flags.chainPath);
            if (!chain) return std::unexpected(Failure(base::Error::wrap("read chain file", chain.error()), true));
            auto options = resolveConnection(runner.session(), io, flags.connection);
            if (!options) return std::unexpected(options.error());
            options->Progress = runner.progress();

            // Its deadline is fixed by enrollmentCompleteDeadline instead of a key timeout, since
            // complete does not wait for key generation.
            auto inspection =
                workflow::New(*options).CompleteMediaSigningEnrollment(runner.operation(), flags.journalPath, *chain);
            if (!inspection) return std::unexpected(inspection.error());
            // The text form names the user path the camera read back, followed by the same listing
            // as media-signing inspect.
            if (flags.json)
                io.out << base::encodeJson(workflow::toJson(*inspection)) << "\n";
            else
                io.out << terminalSafe("Issued signing identity assigned; the camera reads back user path " +
                                       inspection->UserPathID + ".\n\n" + inspectionText(*inspection));
            return flushed(io);
        },
        workflow::enrollmentCompleteDeadline());
}

// Reads only the journal: no camera, so no password either.
int runEnrollExport(const Io& io, const EnrollFlags& flags) {
    // The Runner is unused and resolveConnection is never called. The CSR is written first; in
    // JSON mode the journal is then loaded again to report its fields.
    return runCommand(io, [&](Runner&) -> Outcome {
        if (auto checked = checkEnrollOutputs(flags); !checked) return checked;
        if (auto exported = workflow::ExportMediaSigningCSR(flags.journalPath, flags.csrPath); !exported)
            return std::unexpected(exported.error());
        if (flags.json) {
            auto journal = workflow::LoadJournal(flags.journalPath);
            if (!journal) return std::unexpected(journal.error());
            io.out << base::encodeJson(enrollmentJson(*journal, flags)) << "\n";
        } else {
            io.out << terminalSafe("CSR saved to " + flags.csrPath + ".") << "\n";
        }
        return flushed(io);
    });
}

// The group itself has no action; require_subcommand(1) makes CLI11 reject a bare "enroll" or more
// than one subcommand.
void addEnrollGroup(CLI::App& parent, Action& action) {
    auto* group = parent.add_subcommand("enroll", "Enrol a user signing identity with your own CA");
    group->require_subcommand(1);

    // camera decides whether connection flags are registered; export passes false. Every
    // subcommand requires --journal. The flags are returned with the command so each caller can
    // register its own options into the same struct.
    const auto add = [&](std::string name, std::string description, bool camera,
                         int (*run)(const Io&, const EnrollFlags&)) {
        auto* command = group->add_subcommand(std::move(name), std::move(description));
        auto flags = std::make_shared<EnrollFlags>();
        if (camera) addConnectionFlags(*command, flags->connection);
        command->add_option("--journal", flags->journalPath, "The enrollment journal")->required();
        // run is a plain function pointer, copied into both the callback and the action.
        command->callback([&action, flags, run] { action = [flags, run](const Io& io) { return run(io, *flags); }; });
        return std::pair{command, flags};
    };
    // The range check limits a given --key-timeout to between 1 and 3600 seconds; leaving the
    // option out keeps the default in keyTimeout().
    const auto addKeyTimeout = [](CLI::App& command, EnrollFlags& flags) {
        command
            .add_option("--key-timeout", flags.keyTimeoutSeconds,
                        "Seconds to wait for the camera to generate its key (default 180)")
            ->check(CLI::Range(1, 3600));
    };

    auto [prepare, prepareFlags] =
        add("prepare", "Have the camera create a signing key and a CSR for your CA; the journal records it", true,
            runEnrollPrepare);
    // Only prepare replaces the shared --journal description, because only prepare creates the
    // journal.
    prepare->get_option("--journal")->description("The enrollment journal to create (must not exist)");
    prepare->add_option("--csr", prepareFlags->csrPath, "Where to write the CSR (PEM) for your CA")->required();
    prepare->add_option("--common-name", prepareFlags->commonName, "Common name (default: the camera's host)");
    // prepare accepts fewer algorithms than self-signed: auto, ecc-p256 and rsa-2048. The pairing
    // with --key-mode same is refused later, in runEnrollPrepare.
    prepare
        ->add_option("--key-algorithm", prepareFlags->keyAlgorithm,
                     "Camera key: auto (default), ecc-p256 or rsa-2048; not with --key-mode same")
        ->check(CLI::IsMember(
            {std::string(workflow::kKeyAuto), std::string(workflow::kKeyECCP256), std::string(workflow::kKeyRSA2048)}));
    prepare
        ->add_option("--key-mode", prepareFlags->keyMode,
                     "new (default): a new camera key; same: renew with the key of the assigned user identity")
        ->check(CLI::IsMember({std::string("new"), std::string("same")}));
    addKeyTimeout(*prepare, *prepareFlags);
    prepare->add_flag("--json", prepareFlags->json, "Print the result as JSON");

    auto [resume, resumeFlags] =
        add("resume", "Finish an interrupted preparation without creating a key, or write the stored CSR again", true,
            runEnrollResume);
    resume->add_option("--csr", resumeFlags->csrPath, "Where to write the CSR (PEM) for your CA")->required();
    addKeyTimeout(*resume, *resumeFlags);
    resume->add_flag("--json", resumeFlags->json, "Print the result as JSON");

    auto [complete, completeFlags] =
        add("complete", "Validate the chain your CA issued, then store, assign and read it back; resumes any stage",
            true, runEnrollComplete);
    complete->add_option("--chain", completeFlags->chainPath, "The issued chain, leaf first (PEM or DER)")->required();
    complete->add_flag("--json", completeFlags->json, "Print the inspection read back from the camera as JSON");

    auto [exportCommand, exportFlags] =
        add("export", "Write the journal's CSR (PEM) again, without contacting the camera", false, runEnrollExport);
    exportCommand->add_option("--csr", exportFlags->csrPath, "Where to write the CSR (PEM)")->required();
    exportCommand->add_flag("--json", exportFlags->json, "Print the result as JSON");
}

}  // namespace

void addMediaSigningCommand(CLI::App& app, Action& action) {
    auto* group = app.add_subcommand("media-signing",
                                     "Inspect and change the camera's Media Signing identity and per-encoder signing");
    // Like enroll, the group itself does nothing and needs exactly one subcommand.
    group->require_subcommand(1);

    // With all three hooks null, no extra options are added, no check runs and no Change is made,
    // so this subcommand only reads.
    addSubcommand(*group, action, "inspect", "Read the signing identities and encoders without changing anything",
                  nullptr, nullptr, nullptr);

    addSubcommand(
        *group, action, "assign", "Assign a certification path as the user signing identity, then inspect",
        [](CLI::App& command, MediaSigningFlags& flags) {
            command.add_option("--path", flags.pathID, "ID of the certification path to assign")->required();
        },
        [](const MediaSigningFlags& flags) { return requireValue("--path", flags.pathID); },
        [](const MediaSigningFlags& flags) -> Change {
            // The path ID is copied into the Change when the action runs, so it holds the parsed
            // value.
            return [id = flags.pathID](const base::Context& ctx, const workflow::Manager& manager) {
                return manager.AssignMediaSigning(ctx, id);
            };
        });

    addSubcommand(
        *group, action, "remove", "Remove the user signing identity (return to factory signing), then inspect",
        [](CLI::App& command, MediaSigningFlags& flags) {
            command.add_option("--path", flags.pathID, "ID of the assigned user certification path")->required();
        },
        [](const MediaSigningFlags& flags) { return requireValue("--path", flags.pathID); },
        [](const MediaSigningFlags& flags) -> Change {
            return [id = flags.pathID](const base::Context& ctx, const workflow::Manager& manager) {
                return manager.RemoveMediaSigning(ctx, id);
            };
        });

    addSubcommand(
        *group, action, "encoder", "Switch signing on or off for one video encoder configuration, then inspect",
        [](CLI::App& command, MediaSigningFlags& flags) {
            command.add_option("--token", flags.token, "Token of the video encoder configuration")->required();
            auto* enable = command.add_flag("--enable", flags.enable, "Sign the encoder's video");
            auto* disable = command.add_flag("--disable", flags.disable, "Stop signing the encoder's video");
            // excludes makes CLI11 reject --enable together with --disable. The case where neither
            // is given is caught in the check below.
            enable->excludes(disable);
        },
        [](const MediaSigningFlags& flags) -> Outcome {
            if (auto checked = requireValue("--token", flags.token); !checked) return checked;
            // Since excludes already refuses both, the two flags are equal only when neither was
            // given, and that case is refused here.
            if (flags.enable == flags.disable) return std::unexpected(usageFailure("give --enable or --disable"));
            return {};
        },
        [](const MediaSigningFlags& flags) -> Change {
            // enabled comes from --enable alone: with --disable given, enable is false, so signing
            // is switched off.
            return [token = flags.token, enabled = flags.enable](const base::Context& ctx,
                                                                 const workflow::Manager& manager) {
                return manager.SetMediaSigning(ctx, token, enabled);
            };
        });

    addEnrollGroup(*group, action);
}

}  // namespace cli
