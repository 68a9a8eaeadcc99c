// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli cleanup plan|apply: delete unused managed keystore objects and retire what a
// finished Media Signing journal replaced, applying only plans the operator has seen.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "cli/cli.h"
#include "cli/connection_flags.h"
#include "cli/runner.h"
#include "cli/terminal.h"
#include "safefile/safefile.h"
#include "workflow/cleanup.h"
#include "workflow/manager.h"

namespace cli {

namespace {

// `journals` and `keepJournals` cannot both be given, because of the excludes() set on
// --keep-journal. Each may be repeated.
struct PlanFlags {
    ConnectionFlags connection;
    bool json = false;
    std::vector<std::string> journals;
    std::vector<std::string> keepJournals;
};

struct ApplyFlags {
    ConnectionFlags connection;
    std::string planPath;
};

// Writes and flushes in one step. A stream failure becomes an error, so a broken stdout does not
// report success.
Outcome writeOut(const Io& io, std::string_view text) {
    io.out << text;
    io.out.flush();
    if (!io.out) return std::unexpected(base::Error("write standard output"));
    return {};
}

// Journals are validated first, then one manager builds either the single generic plan or one plan
// per --journal, in the order the flags were given.
int runPlan(const Io& io, const PlanFlags& flags) {
    return runCommand(io, [&](Runner& runner) -> Outcome {
        // The core skips keep journals it cannot read; one the operator named explicitly must not
        // silently stop protecting its enrollment's objects. Journals to plan are checked alike, so
        // a mistyped name stops before the camera is read for the ones before it.
        for (const auto& [option, paths] :
             {std::pair{"--keep-journal ", &flags.keepJournals}, std::pair{"--journal ", &flags.journals}}) {
            for (const auto& path : *paths) {
                if (auto loaded = workflow::loadCleanupJournal(path); !loaded)
                    return std::unexpected(Failure(base::Error::wrap(option + path, loaded.error()), true));
            }
        }

        auto options = resolveConnection(runner.session(), io, flags.connection);
        if (!options) return std::unexpected(options.error());
        options->Progress = runner.progress();
        const auto manager = workflow::New(std::move(*options));

        std::vector<workflow::CleanupPlan> plans;
        // Without --journal there is one generic plan, honoring the keep journals. With --journal,
        // keepJournals is empty, so only per-journal plans are made.
        if (flags.journals.empty()) {
            auto plan = manager.PlanCleanup(runner.operation(), flags.keepJournals);
            if (!plan) return std::unexpected(plan.error());
            plans.push_back(std::move(*plan));
        }
        // A failing journal aborts the whole plan, and its path is prefixed to the error.
        for (const auto& journal : flags.journals) {
            auto plan = manager.PlanCleanupForJournal(runner.operation(), journal);
            if (!plan) return std::unexpected(base::Error::wrap("journal " + journal, plan.error()));
            plans.push_back(std::move(*plan));
        }

        // All plans go out as one JSON array; apply --plan decodes the same form.
        if (flags.json) return writeOut(io, workflow::encodeCleanupPlans(plans));
        std::string text;
        // Plans are separated by a blank line. Each journal plan is headed by its journal path,
        // while the generic plan has none.
        for (const auto& plan : plans) {
            if (!text.empty()) text += "\n";
            if (!plan.JournalPath.empty()) text += "Journal " + plan.JournalPath + ":\n";
            text += workflow::cleanupDescription(plan) + "\n";
        }
        return writeOut(io, terminalSafe(text));
    });
}

// index is zero-based, so index 0 with count 3 prints "plan 1 of 3". The archive note appears only
// for plans tied to a journal.
std::string appliedLine(std::size_t index, std::size_t count, const workflow::CleanupPlan& plan) {
    std::string line =
        fmt::format("Applied cleanup plan {} of {}: {} path(s), {} certificate(s), and {} key(s) deleted", index + 1,
                    count, plan.PathIDs.size(), plan.CertificateIDs.size(), plan.KeyIDs.size());
    if (!plan.JournalPath.empty()) line += "; journal " + plan.JournalPath + " archived as " + plan.ArchivePath;
    return terminalSafe(line + ".\n");
}

int runApply(const Io& io, const ApplyFlags& flags) {
    return runCommand(io, [&](Runner& runner) -> Outcome {
        // The plan file is the operator's consent: one that cannot be read exactly as written stops
        // before the camera is contacted.
        auto bytes = safefile::ReadFile(flags.planPath);
        // The file is read and decoded before connecting. A decode failure stops everything, even
        // if other plans in the file are fine.
        if (!bytes) return std::unexpected(Failure(base::Error::wrap("read plan file", bytes.error()), true));
        auto plans = workflow::decodeCleanupPlans(base::toString(*bytes));
        if (!plans) return std::unexpected(Failure(base::Error::wrap("read plan file", plans.error()), true));

        auto options = resolveConnection(runner.session(), io, flags.connection);
        if (!options) return std::unexpected(options.error());
        options->Progress = runner.progress();
        const auto manager = workflow::New(std::move(*options));

        const auto count = plans->size();
        // Plans are applied strictly in file order and the loop stops at the first failure, so
        // later plans are never attempted.
        for (std::size_t i = 0; i < count; ++i) {
            const auto& plan = (*plans)[i];
            if (auto applied = manager.ApplyCleanup(runner.operation(), plan); !applied) {
                auto err = base::Error::wrap(fmt::format("apply cleanup plan {} of {}", i + 1, count), applied.error());
                // A failure on the first plan means nothing was deleted, so the plain wrapped
                // error is enough.
                if (i == 0) return std::unexpected(std::move(err));
                // What the earlier plans deleted stays deleted; say so.
                return std::unexpected(base::Error::withCause(
                    fmt::format("{}; {} applied", err.text(),
                                i == 1 ? std::string("plan 1 was") : fmt::format("plans 1 to {} were", i)),
                    applied.error()));
            }
            // Each plan's line is written as soon as it succeeds, so the output shows what was
            // deleted even if a later plan fails.
            if (auto written = writeOut(io, appliedLine(i, count, plan)); !written) return written;
        }
        // Printed only when every plan in the file applied.
        return writeOut(io, "Reviewed cleanup complete.\n");
    });
}

}  // namespace

// Both plan and apply sit under a group that needs exactly one of them, so a bare "cleanup" is a
// usage error.
void addCleanupCommand(CLI::App& app, Action& action) {
    auto* group = app.add_subcommand(
        "cleanup", "Delete unused keystore objects this program made, or retire a replaced Media Signing identity");
    group->require_subcommand(1);

    auto* plan = group->add_subcommand("plan", "Preview what cleanup would delete and what it keeps, and why");
    auto planFlags = std::make_shared<PlanFlags>();
    addConnectionFlags(*plan, planFlags->connection);
    plan->add_flag("--json", planFlags->json, "Print the plans as one JSON array, the file that apply --plan reads");
    auto* journal = plan->add_option("--journal", planFlags->journals,
                                     "Plan the retirement a finished Media Signing enrollment journal allows; "
                                     "repeat for more, planned in order");
    plan->add_option("--keep-journal", planFlags->keepJournals,
                     "An enrollment journal whose unfinished objects the generic plan must keep; repeat for more")
        ->excludes(journal);
    plan->callback([&action, planFlags] { action = [planFlags](const Io& io) { return runPlan(io, *planFlags); }; });

    auto* apply =
        group->add_subcommand("apply", "Revalidate and apply reviewed plans in order; stops at the first failure");
    auto applyFlags = std::make_shared<ApplyFlags>();
    addConnectionFlags(*apply, applyFlags->connection);
    // Required, so apply only runs from a plan file.
    apply->add_option("--plan", applyFlags->planPath, "The plan file written by cleanup plan --json")->required();
    apply->callback(
        [&action, applyFlags] { action = [applyFlags](const Io& io) { return runApply(io, *applyFlags); }; });
}

}  // namespace cli
