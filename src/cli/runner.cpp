// SPDX-License-Identifier: Apache-2.0
#include "cli/runner.h"

#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "cli/terminal.h"
#include "credentials/credentials.h"

namespace cli {

// The optional stays empty unless the flag is given. fingerprintConfirmation uses that to choose
// between a fixed answer and a question.
void addAcceptFingerprintFlag(CLI::App& command, std::optional<std::string>& accepted) {
    command.add_option("--accept-fingerprint", accepted,
                       "Accept the camera certificate with exactly this SHA-256 fingerprint (AA:BB:...) "
                       "instead of asking on the terminal");
}

// One of three behaviours is chosen once, when the function is built: an exact string comparison
// with the given text, a constant no when io.ask is unset, or a question on the terminal.
ConfirmFingerprint fingerprintConfirmation(const Io& io, std::optional<std::string> accepted) {
    if (accepted)
        return [accepted = std::move(*accepted)](const base::Context&,
                                                 const trust::Certificate& certificate) -> base::Result<bool> {
            // This is a byte-for-byte comparison, so a value that differs from the certificate's
            // fingerprint only in letter case or separators is refused.
            return certificate.Fingerprint == accepted;
        };
    if (!io.ask) return [](const base::Context&, const trust::Certificate&) -> base::Result<bool> { return false; };
    // io is captured by reference, so the returned function must not be called after io is gone.
    return [&io](const base::Context& ctx, const trust::Certificate& certificate) -> base::Result<bool> {
        // The subject is the camera's text; the fingerprint we computed ourselves.
        io.err << "Confirm this camera certificate SHA-256 fingerprint:\n\n"
               << oneLine(certificate.Fingerprint) << "\n\nSubject: " << oneLine(certificate.Subject)
               << "\nValid until: " << base::formatRFC3339(certificate.NotAfter) << "\n"
               << std::flush;
        auto answer = io.ask(ctx, "Accept this certificate? [y/N] ");
        if (!answer) return base::wrapFail("confirm certificate fingerprint", answer.error());
        // " Yes " is accepted after trimming and lower-casing; an empty line, "n" or anything else
        // is a refusal.
        const auto word = base::toLowerASCII(base::trimSpace(*answer));
        return word == "y" || word == "yes";
    };
}

workflow::ConfirmFingerprint WorkflowConfirmation::callback() {
    // The lambda captures this, and the certificate origin is ignored. A failure to ask becomes a
    // plain no, so the workflow treats it like any refusal.
    return [this](const trust::Certificate& certificate, workflow::CertificateOrigin) {
        auto accepted = m_ask(m_runner.session(), certificate);
        if (!accepted) {
            // Each failed question overwrites the previous one, so explain reports the latest.
            m_askFailed = accepted.error();
            return false;
        }
        return *accepted;
    };
}

base::Error WorkflowConfirmation::explain(base::Error workflowError) const {
    if (!m_askFailed) return workflowError;
    return base::Error::wrap(workflowError.text(), *m_askFailed);
}

// m_session is first built from background only because it must be initialised; the cancellable
// context replaces it straight away.
Runner::Runner(const Io& io, base::Duration deadline)
    : m_io(io), m_deadline(deadline), m_state(std::make_shared<State>()), m_session(base::Context::background()) {
    auto [ctx, cancel] = base::Context::background().withCancel();
    m_session = ctx;
    m_state->cancel = cancel;
    if (io.interrupts) {
        // Holds the state, not the runner: the signal thread may still be calling when we are gone.
        m_interrupts = io.interrupts([state = m_state] {
            // The flag is set before cancelling, so runCommand reports the interrupt even when the
            // body then returns success.
            state->interrupted = true;
            (*state->cancel)();
        });
    }
}

Runner::~Runner() = default;

// The deadline is created lazily from the session, so it also ends on interrupt. Time spent on
// lookups and prompts before the first call does not count against it.
const base::Context& Runner::operation() {
    if (!m_operation) m_operation = m_session.withTimeout(m_deadline);
    return *m_operation;
}

workflow::Progress Runner::progress() const {
    // Each call gets its own mutex. Lines from one returned callback never interleave, but
    // callbacks from separate calls are not serialised against each other.
    auto mu = std::make_shared<std::mutex>();
    return [&io = m_io, mu](const std::string& line) {
        std::lock_guard lock(*mu);
        io.err << oneLine(line) << std::endl;
    };
}

int runCommand(const Io& io, const std::function<Outcome(Runner&)>& body, base::Duration deadline) {
    Runner runner(io, deadline);
    const auto outcome = body(runner);
    // The interrupt check comes first, so it decides the exit status even over a success or a
    // usage failure.
    if (runner.interrupted()) {
        io.err << "\norbelin-vestrel-cli: interrupted";
        if (!outcome) io.err << ": " << oneLine(outcome.error().error.text());
        io.err << std::endl;
        return kExitInterrupted;
    }
    if (outcome) return kExitOK;
    io.err << "orbelin-vestrel-cli: " << oneLine(outcome.error().error.text()) << std::endl;
    if (outcome.error().usage) io.err << "Run with --help for usage." << std::endl;
    return outcome.error().usage ? kExitUsage : kExitFailure;
}

void savePinOrWarn(const Runner& runner, const workflow::Options& options, const std::string& httpsURL,
                   const base::Bytes& der, const std::string& warning) {
    // SavePinForEndpoints stops at the first failure, so when the device URL's save fails the
    // HTTPS URL is not tried. The vault's reason is appended to the warning on one progress line.
    if (auto saved = credentials::SavePinForEndpoints(runner.session().withTimeout(credentials::kLookupTimeout),
                                                      options.DeviceURL, httpsURL, options.Username, der);
        !saved)
        runner.progress()(warning + saved.error().text());
}

}  // namespace cli
