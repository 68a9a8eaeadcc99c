// SPDX-License-Identifier: Apache-2.0
// The one way a subcommand runs a camera operation: the operation deadline, Ctrl-C as
// cancellation, progress on standard error, the fingerprint question, and the exit status.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/cli.h"
#include "trust/certificate.h"
#include "workflow/manager.h"
#include "workflow/options.h"

namespace cli {

// Why a command stopped. Only the command-line layer marks a failure as usage (exit 2); whatever
// an operation returns is an operation failure (exit 1), whatever kinds its chain holds.
struct Failure {
    Failure(base::Error e, bool isUsage = false) : error(std::move(e)), usage(isUsage) {}  // NOLINT: implicit
    base::Error error;
    bool usage = false;
};
[[nodiscard]] inline Failure usageFailure(std::string text) {
    return Failure(base::Error(std::move(text)), true);
}
using Outcome = std::expected<void, Failure>;

// Asked by workflows before they trust a certificate: true when the operator accepts it.
using ConfirmFingerprint = std::function<base::Result<bool>(const base::Context& ctx, const trust::Certificate&)>;

// --accept-fingerprint, for subcommands whose workflow asks ConfirmFingerprint.
void addAcceptFingerprintFlag(CLI::App& command, std::optional<std::string>& accepted);

// The answer to the fingerprint question: with `accepted` (--accept-fingerprint) the certificate's
// fingerprint must equal it exactly; otherwise the operator is asked on the terminal; without a
// terminal the answer is no.
[[nodiscard]] ConfirmFingerprint fingerprintConfirmation(const Io& io, std::optional<std::string> accepted);

class Runner;

// The workflow's fingerprint question answered by `fingerprintConfirmation` on the runner's session.
// A question that could not be asked (the terminal went away) answers no and is kept, so the command
// can name it beside the workflow's refusal.
class WorkflowConfirmation {
  public:
    WorkflowConfirmation(const Io& io, const Runner& runner, std::optional<std::string> accepted)
        : m_ask(fingerprintConfirmation(io, std::move(accepted))), m_runner(runner) {}
    WorkflowConfirmation(const WorkflowConfirmation&) = delete;
    WorkflowConfirmation& operator=(const WorkflowConfirmation&) = delete;

    // Valid while this object lives.
    [[nodiscard]] workflow::ConfirmFingerprint callback();
    // The workflow's error, wrapped around the failure to ask when there was one.
    [[nodiscard]] base::Error explain(base::Error workflowError) const;

  private:
    ConfirmFingerprint m_ask;
    const Runner& m_runner;
    std::optional<base::Error> m_askFailed;
};

class Runner {
  public:
    Runner(const Io& io, base::Duration deadline);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Ended by the first interrupt; no deadline. For credential lookups and questions to the
    // operator, which should not eat into the operation's time.
    [[nodiscard]] const base::Context& session() const { return m_session; }
    // The operation's context: the deadline starts at the first call.
    [[nodiscard]] const base::Context& operation();
    // Progress lines on standard error, camera text made harmless for the terminal.
    [[nodiscard]] workflow::Progress progress() const;
    [[nodiscard]] bool interrupted() const { return m_state->interrupted; }

  private:
    struct State {
        std::atomic<bool> interrupted = false;
        std::optional<base::Canceler> cancel;
    };
    const Io& m_io;
    base::Duration m_deadline;
    std::shared_ptr<State> m_state;
    base::Context m_session;
    std::optional<base::Context> m_operation;
    std::shared_ptr<void> m_interrupts;
};

// Stores the pin of a verified identity for the typed device URL and `httpsURL`. The identity is in
// use whatever the vault does, so a refusal only prints `warning` and the vault's reason.
void savePinOrWarn(const Runner& runner, const workflow::Options& options, const std::string& httpsURL,
                   const base::Bytes& der, const std::string& warning);

// Runs `body` with a Runner and turns its outcome into the exit status: kExitOK, kExitUsage,
// kExitFailure, or kExitInterrupted once an interrupt has cancelled it (after the body returned, so
// its clean-up has run). Failures are printed as one line on the error stream. `deadline` may
// exceed the usual one for workflows that wait for camera keys.
[[nodiscard]] int runCommand(const Io& io, const std::function<Outcome(Runner&)>& body,
                             base::Duration deadline = workflow::kOperationDeadline);

}  // namespace cli
