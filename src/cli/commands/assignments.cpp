// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli assignments plan|apply: take every TLS server assignment off the camera through
// its HTTP recovery route, applying only a plan the operator has seen.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "cli/cli.h"
#include "cli/connection_flags.h"
#include "cli/runner.h"
#include "safefile/safefile.h"
#include "workflow/adopt.h"
#include "workflow/manager.h"

namespace cli {

namespace {

struct PlanFlags {
    ConnectionFlags connection;
    bool json = false;
};

struct ApplyFlags {
    ConnectionFlags connection;
    std::string planPath;
};

// Only reads the camera. The text form reports the count of planned path IDs, e.g. "2 active TLS
// server assignment(s) would be removed".
int runPlan(const Io& io, const PlanFlags& flags) {
    return runCommand(io, [&](Runner& runner) -> Outcome {
        auto options = resolveConnection(runner.session(), io, flags.connection);
        if (!options) return std::unexpected(options.error());
        options->Progress = runner.progress();

        // The options are moved into the manager because nothing below reads them again.
        auto plan = workflow::New(std::move(*options)).PlanAssignmentRemoval(runner.operation());
        if (!plan) return std::unexpected(plan.error());
        // The JSON form is the exact file that `assignments apply --plan` later parses.
        if (flags.json)
            io.out << base::encodeJson(workflow::toJson(*plan)) << "\n";
        else
            io.out << fmt::format(
                "{} active TLS server assignment(s) would be removed. Certificate objects will be "
                "retained.\n",
                plan->PathIDs.size());
        io.out.flush();
        if (!io.out) return std::unexpected(base::Error("write standard output"));
        return {};
    });
}

// The plan file is read and parsed before any connection or credential is resolved, so a bad file
// never reaches the camera.
int runApply(const Io& io, const ApplyFlags& flags) {
    return runCommand(io, [&](Runner& runner) -> Outcome {
        // The plan is the operator's consent: one that cannot be read as written stops before the
        // camera is contacted.
        auto text = safefile::ReadFile(flags.planPath);
        if (!text) return std::unexpected(Failure(base::Error::wrap("read plan file", text.error()), true));
        // The raw file bytes are converted to text for the plan parser.
        auto plan = workflow::parseAssignmentRemovalPlan(base::toString(*text));
        if (!plan) return std::unexpected(Failure(base::Error::wrap("read plan file", plan.error()), true));

        auto options = resolveConnection(runner.session(), io, flags.connection);
        if (!options) return std::unexpected(options.error());
        options->Progress = runner.progress();

        // The workflow receives the parsed plan itself, so only what was previewed can be acted
        // on.
        if (auto applied = workflow::New(std::move(*options)).ApplyAssignmentRemoval(runner.operation(), *plan);
            !applied)
            return std::unexpected(applied.error());
        // Printed only after the whole removal succeeded. Any error returns before this line.
        io.out << "All previewed TLS assignments were removed. Certificate objects were retained.\n";
        io.out.flush();
        if (!io.out) return std::unexpected(base::Error("write standard output"));
        return {};
    });
}

}  // namespace

// require_subcommand(1) makes a bare "assignments" a parse error (exit 2) rather than a no-op.
void addAssignmentsCommand(CLI::App& app, Action& action) {
    auto* group =
        app.add_subcommand("assignments", "Remove every TLS server assignment through the HTTP recovery route");
    group->require_subcommand(1);

    auto* plan = group->add_subcommand("plan", "Preview the TLS server assignments a removal would take off");
    auto planFlags = std::make_shared<PlanFlags>();
    addConnectionFlags(*plan, planFlags->connection);
    plan->add_flag("--json", planFlags->json, "Print the plan as JSON, the file that apply --plan reads");
    plan->callback([&action, planFlags] { action = [planFlags](const Io& io) { return runPlan(io, *planFlags); }; });

    auto* apply = group->add_subcommand(
        "apply", "Disable HTTPS and remove the planned assignments; certificate objects are retained");
    auto applyFlags = std::make_shared<ApplyFlags>();
    addConnectionFlags(*apply, applyFlags->connection);
    // Required, so apply can never run without a previewed plan.
    apply->add_option("--plan", applyFlags->planPath, "The plan written by assignments plan --json")->required();
    apply->callback(
        [&action, applyFlags] { action = [applyFlags](const Io& io) { return runApply(io, *applyFlags); }; });
}

}  // namespace cli
