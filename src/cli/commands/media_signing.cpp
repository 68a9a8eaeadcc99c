// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli media-signing inspect|assign|remove|encoder: the camera's Media Signing
// identities and per-encoder switch. Every change is followed by a fresh inspection, which is what
// gets printed, so the output always shows the camera as read back.
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/connection_flags.h"
#include "cli/runner.h"
#include "cli/terminal.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"
#include "workflow/media_signing_text.h"

namespace cli {

namespace {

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
    std::string text = workflow::mediaSigningStatusText(inspection) + "\n";
    if (!inspection.Supported) return text;
    const auto list = [&](std::string_view heading, const std::vector<workflow::MediaSigningChoice>& choices) {
        text += "\n" + std::string(heading) + "\n";
        if (choices.empty()) text += "  (none)\n";
        for (const auto& choice : choices) text += "  " + choice.Label + "\n";
    };
    list("Assignable certificate paths:", workflow::assignableMediaSigningPaths(inspection));
    list("Video encoders:", workflow::signingEncoders(inspection));
    return text;
}

int runMediaSigning(const Io& io, const MediaSigningFlags& flags, const std::function<Outcome()>& checkInput,
                    const Change& change) {
    return runCommand(io, [&](Runner& runner) -> Outcome {
        if (checkInput) {
            if (auto checked = checkInput(); !checked) return checked;
        }
        auto options = resolveConnection(runner.session(), io, flags.connection);
        if (!options) return std::unexpected(options.error());
        const auto progress = runner.progress();
        options->Progress = progress;
        const auto manager = workflow::New(std::move(*options));

        if (change) {
            if (auto changed = change(runner.operation(), manager); !changed) return std::unexpected(changed.error());
        }
        auto inspection = manager.InspectMediaSigning(runner.operation());
        if (!inspection) return std::unexpected(inspection.error());
        if (change) progress(std::string(workflow::kMediaSigningReadBackMessage));

        if (flags.json)
            io.out << base::encodeJson(workflow::toJson(*inspection)) << "\n";
        else
            io.out << terminalSafe(inspectionText(*inspection));
        io.out.flush();
        if (!io.out) return std::unexpected(base::Error("write standard output"));
        return {};
    });
}

CLI::App* addSubcommand(CLI::App& group, Action& action, std::string name, std::string description,
                        const std::function<void(CLI::App&, MediaSigningFlags&)>& addFlags,
                        const std::function<Outcome(const MediaSigningFlags&)>& checkInput,
                        const std::function<Change(const MediaSigningFlags&)>& makeChange) {
    auto* command = group.add_subcommand(std::move(name), std::move(description));
    auto flags = std::make_shared<MediaSigningFlags>();
    addConnectionFlags(*command, flags->connection);
    if (addFlags) addFlags(*command, *flags);
    command->add_flag("--json", flags->json, "Print the inspection read back from the camera as JSON");
    command->callback([&action, flags, checkInput, makeChange] {
        action = [flags, checkInput, makeChange](const Io& io) {
            const auto check =
                checkInput ? std::function<Outcome()>([&] { return checkInput(*flags); }) : std::function<Outcome()>();
            return runMediaSigning(io, *flags, check, makeChange ? makeChange(*flags) : Change());
        };
    });
    return command;
}

// Blank values are refused here, before a password is asked for or the camera is contacted.
Outcome requireValue(std::string_view option, std::string_view value) {
    if (base::trimSpace(value).empty()) return std::unexpected(usageFailure(std::string(option) + " is required"));
    return {};
}

}  // namespace

void addMediaSigningCommand(CLI::App& app, Action& action) {
    auto* group = app.add_subcommand("media-signing",
                                     "Inspect and change the camera's Media Signing identity and per-encoder signing");
    group->require_subcommand(1);

    addSubcommand(*group, action, "inspect", "Read the signing identities and encoders without changing anything",
                  nullptr, nullptr, nullptr);

    addSubcommand(
        *group, action, "assign", "Assign a certification path as the user signing identity, then inspect",
        [](CLI::App& command, MediaSigningFlags& flags) {
            command.add_option("--path", flags.pathID, "ID of the certification path to assign")->required();
        },
        [](const MediaSigningFlags& flags) { return requireValue("--path", flags.pathID); },
        [](const MediaSigningFlags& flags) -> Change {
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
            enable->excludes(disable);
        },
        [](const MediaSigningFlags& flags) -> Outcome {
            if (auto checked = requireValue("--token", flags.token); !checked) return checked;
            if (flags.enable == flags.disable) return std::unexpected(usageFailure("give --enable or --disable"));
            return {};
        },
        [](const MediaSigningFlags& flags) -> Change {
            return [token = flags.token, enabled = flags.enable](const base::Context& ctx,
                                                                 const workflow::Manager& manager) {
                return manager.SetMediaSigning(ctx, token, enabled);
            };
        });
}

}  // namespace cli
