// SPDX-License-Identifier: Apache-2.0
// The Media Signing entry points of the shared enrollment: begin, resume an interrupted preparation,
// complete, and export the stored request again.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "safefile/safefile.h"
#include "trust/csr.h"
#include "workflow/enrollment.h"
#include "workflow/enrollment_status.h"
#include "workflow/media_signing_certificate.h"

namespace workflow {

namespace {

// Loads the journal and refuses one whose recorded purpose is not Media Signing. `otherPurpose`
// becomes the whole error text, so each caller words the refusal its own way. A journal that
// cannot be read, or has no readable purpose, fails with that error instead.
base::Result<Journal> loadMediaSigningJournal(std::string_view journalPath, std::string_view otherPurpose) {
    auto journal = LoadJournal(journalPath);
    if (!journal) return base::fail(journal.error());
    auto purpose = EnrollmentJournalPurpose(*journal);
    if (!purpose) return base::fail(purpose.error());
    if (*purpose != kJournalPurposeMediaSigning) return base::fail(std::string(otherPurpose));
    return journal;
}

}  // namespace

base::Result<EnrollmentPreparation> Manager::BeginMediaSigningEnrollment(const base::Context& ctx,
                                                                         std::string_view journalPath,
                                                                         std::string_view commonName,
                                                                         std::string_view algorithm,
                                                                         std::string_view keyMode) const {
    // Note: before the reservation, so a typo leaves no file behind.
    auto mode = ParseRenewalKeyMode(keyMode);
    if (!mode) return base::fail("renewal key mode must be new or same");
    EnrollmentRequest request;
    request.CommonName = std::string(commonName);
    // With the same-key mode the algorithm stays empty, so a value passed for it is ignored. Only
    // a new key takes the operator's choice.
    if (*mode == kRenewalKeyNew) request.Algorithm = std::string(algorithm);
    return beginCertificateEnrollment(ctx, *this, nullptr, journalPath, commonName, *mode, kMediaSigningEnrollment,
                                      request);
}

base::Result<EnrollmentPreparation> Manager::ResumeMediaSigningEnrollment(const base::Context& ctx,
                                                                          std::string_view journalPath) const {
    auto journal = loadMediaSigningJournal(journalPath, "journal is not for Media Signing enrollment");
    if (!journal) return base::fail(journal.error());

    // Any stage other than key preparation means the request is already stored in the journal, so
    // the CSR is handed out again from the journal alone.
    if (journal->Stage != kStageMediaSigningPreparingKey) {
        // The request was made already; hand it out again without asking the camera.
        if (journal->CSRDER.empty())
            return base::fail(
                fmt::format("media signing journal stage {} has no resumable CSR", base::quote(journal->Stage)));
        // Parsing before handing the CSR out refuses a journal whose stored DER is damaged, rather
        // than passing it on.
        auto csr = trust::ParseCSR(journal->CSRDER);
        if (!csr) return base::wrapFail("journal contains an invalid CSR", csr.error());
        std::string pem = encodeCSRPEM(journal->CSRDER);
        return EnrollmentPreparation{.Journal = std::move(*journal), .CSRPEM = std::move(pem), .CSR = std::move(*csr)};
    }

    // Only journals of the current Media Signing version are resumed. An older preparing-key
    // journal lacks the unique alias needed to find its key on the camera.
    if (journal->Version != kJournalVersionMediaSigning)
        return base::fail("legacy interrupted key preparation has no unique alias and cannot be resumed safely");
    auto conn = connect(ctx);
    if (!conn) return base::fail(conn.error());
    // The live connection must match the device URL, security URL and username recorded in the
    // journal, so a resumed preparation never continues on another camera or account.
    if (conn->deviceURL != journal->DeviceURL || conn->securityURL != journal->SecurityURL ||
        options().Username != journal->Username)
        return base::fail("journal belongs to a different camera endpoint or username");
    auto state = inspectMediaSigning(ctx, *this, *conn);
    if (!state) return base::fail(state.error());
    // With `newPathAllowed` false, the camera's factory and user paths must still be exactly what
    // the journal recorded before preparation continues.
    if (auto same = validateMediaSigningJournalSnapshot(false, *journal, *state); !same)
        return base::fail(same.error());
    auto extensions = mediaSigningCertificateExtensions();
    if (!extensions) return base::fail(extensions.error());
    return continueMediaSigningPreparation(ctx, *this, nullptr, *conn, journalPath, *extensions, *journal, false);
}

base::Result<MediaSigningInspection> Manager::CompleteMediaSigningEnrollment(const base::Context& ctx,
                                                                             std::string_view journalPath,
                                                                             base::ByteView bundle) const {
    return completeMediaSigningEnrollment(ctx, *this, nullptr, journalPath, bundle);
}

base::Result<void> ExportMediaSigningCSR(std::string_view journalPath, std::string_view csrPath) {
    // The output paths are checked before the journal is even loaded.
    if (auto separate = safefile::CheckSeparateOutputs(csrPath, journalPath); !separate)
        return base::fail(separate.error());
    auto journal = loadMediaSigningJournal(journalPath, "select a Media Signing enrollment journal");
    if (!journal) return base::fail(journal.error());
    auto csr = trust::ParseCSR(journal->CSRDER);
    if (!csr)
        return base::wrapFail(
            "journal has no usable CSR; inspect camera key inventory before starting another enrollment", csr.error());
    auto profile = profileForJournal(*journal);
    if (!profile) return base::fail(profile.error());
    // The stored CSR is checked again against the journal's key profile and common name, so only a
    // request that still asks for digitalSignature alone is written out.
    if (auto suitable = validateMediaSigningCSR(*csr, journal->CommonName, *profile); !suitable)
        return base::fail(suitable.error());
    const std::string pem = encodeCSRPEM(journal->CSRDER);
    // The PEM text is rebuilt from the stored DER on every export.
    return safefile::WritePublic(csrPath, base::asBytes(pem));
}

}  // namespace workflow
