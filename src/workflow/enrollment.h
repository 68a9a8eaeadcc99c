// SPDX-License-Identifier: Apache-2.0
// CA enrollment: the camera makes a key and a signing request (preparation), the operator's CA
// issues a chain, and completion stores it, builds a path, assigns it and verifies it. The journal
// is the only link between the halves; each camera change is checkpointed into it before the next.
//
// The TLS and the Media Signing enrollment share this code; it branches on the purpose record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "onvif/security.h"
#include "trust/csr.h"
#include "workflow/connection.h"
#include "workflow/journal.h"
#include "workflow/key_profile.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"

namespace safefile {
class Platform;
}

namespace workflow {

// What one kind of enrollment writes and calls its objects. Compared field by field.
struct certificateEnrollmentPurpose {
    std::string_view displayName;     // "TLS" or "Media Signing"
    std::string_view purpose;         // the journal's Purpose
    std::string_view preparingStage;  // the journal's Stage while the key is being made
    std::string_view aliasPrefix;     // begins every alias given to camera objects
    int journalVersion = 0;
    bool mediaSigning = false;

    friend bool operator==(const certificateEnrollmentPurpose&, const certificateEnrollmentPurpose&) = default;
};

inline constexpr certificateEnrollmentPurpose kTLSEnrollment{
    "TLS", kJournalPurposeTLS, kStageTLSPreparingKey, "Orbelin Vestrel CA", kJournalVersionTLS, false};
inline constexpr certificateEnrollmentPurpose kMediaSigningEnrollment{"Media Signing",
                                                                      kJournalPurposeMediaSigning,
                                                                      kStageMediaSigningPreparingKey,
                                                                      "Orbelin Vestrel Media Signing",
                                                                      kJournalVersionMediaSigning,
                                                                      true};

// Aliases of the objects an enrollment creates on the camera. TLS aliases are shared by every TLS
// enrollment; Media Signing version 4 aliases carry the journal's EnrollmentID.
[[nodiscard]] std::string enrollmentKeyAlias(const certificateEnrollmentPurpose& purpose, const Journal& journal);
[[nodiscard]] std::string enrollmentCertificateAlias(const certificateEnrollmentPurpose& purpose,
                                                     const Journal& journal);
[[nodiscard]] std::string enrollmentPathAlias(const certificateEnrollmentPurpose& purpose, const Journal& journal);

// What the operator asks an enrollment for.
struct EnrollmentRequest {
    std::string CommonName;         // blank: the camera's host
    std::vector<std::string> SANs;  // TLS: names besides the host
    int HTTPSPort = 0;              // TLS: 0 means the camera's current or default HTTPS port
    KeyAlgorithm Algorithm;         // empty: "rsa-2048" for TLS, "auto" for Media Signing
    // TLS completion asks it about the issued leaf (origin IssuedByCA) before contacting the
    // camera; absent means accepted. Preparation ignores it.
    workflow::ConfirmFingerprint ConfirmFingerprint;
};

// A prepared enrollment: the journal as saved at "csr-created" and the camera's request.
struct EnrollmentPreparation {
    workflow::Journal Journal;
    std::string CSRPEM;  // one "CERTIFICATE REQUEST" PEM block
    trust::CSR CSR;
};

// ---- shared steps (preparation) ----

// A key counts unless the camera says it has no private key and it is neither generating nor corrupt.
[[nodiscard]] int privateKeyCount(const std::vector<onvif::Key>& keys);
// A maximum <= 0 is unlimited.
[[nodiscard]] bool atCapacity(int maximum, int count);

// The key with `keyID` when given, else the one carrying exactly `alias`. Not found is no error.
[[nodiscard]] base::Result<std::pair<std::string, bool>> enrollmentKey(const std::vector<onvif::Key>& keys,
                                                                       std::string_view keyID, std::string_view alias);
// The key `keyID` must be there (and carry `alias` when `checkAlias`).
[[nodiscard]] base::Result<void> requireEnrollmentKey(const std::vector<onvif::Key>& keys, std::string_view keyID,
                                                      std::string_view alias, bool checkAlias);

struct DeviceCSR {
    base::Bytes DER;
    trust::CSR CSR;
};
// Waits for the key, then has the camera sign a request for it and checks the request's key.
[[nodiscard]] base::Result<DeviceCSR> createCSRForKey(const base::Context& ctx, const Manager& manager,
                                                      const onvif::SecurityClient& security, std::string_view keyID,
                                                      std::string_view commonName, const deviceKeyProfile& profile,
                                                      const std::vector<onvif::Extension>& extensions);

// "%w; camera %s %q was retained because the journal checkpoint may have been published; ..."
[[nodiscard]] base::Error retainedEnrollmentObjectError(base::Error err, std::string_view kind, std::string_view id,
                                                        std::string_view journalPath);
// "%w; %s preparation journal %q was retained for camera key inventory cleanup"
[[nodiscard]] base::Error enrollmentPreparationError(std::string_view journalPath, base::Error err,
                                                     const certificateEnrollmentPurpose& purpose);
// Whether a failed preparation kept its journal (the camera may have changed), so a front end can
// offer it later. The error's text does not tell.
[[nodiscard]] bool enrollmentJournalRetained(const base::Error& err);

// ---- entry points ----

// The TLS preparation. `platform` is where the journal is written (nullptr: the real file system).
[[nodiscard]] base::Result<EnrollmentPreparation> beginCertificateEnrollment(
    const base::Context& ctx, const Manager& manager, safefile::Platform* platform, std::string_view journalPath,
    std::string_view commonName, const RenewalKeyMode& keyMode, const certificateEnrollmentPurpose& purpose,
    const EnrollmentRequest& request);

// The completion for `purpose`; for TLS its SetupResult.
[[nodiscard]] base::Result<SetupResult> completeTLSEnrollment(const base::Context& ctx, const Manager& manager,
                                                              safefile::Platform* platform,
                                                              std::string_view journalPath, base::ByteView bundle,
                                                              const EnrollmentRequest& request);

// The offline entry checks of a completion on a loaded journal: purpose, stage and the recorded
// IDs a "csr-created" journal must not have yet. Nothing is asked of the camera.
[[nodiscard]] base::Result<void> checkEnrollmentJournalResumable(const Journal& journal,
                                                                 const certificateEnrollmentPurpose& purpose);

// The Media Signing key and request on an open connection, from a journal whose preparation facts
// and profile are saved. Without `allowCreate` the key must be the recorded one or carry the
// enrollment's unique alias; no key is made.
[[nodiscard]] base::Result<EnrollmentPreparation> continueMediaSigningPreparation(
    const base::Context& ctx, const Manager& manager, safefile::Platform* platform, const connection& conn,
    std::string_view journalPath, const std::vector<onvif::Extension>& extensions, Journal& journal, bool allowCreate);

// The recorded key, else the one with the journal's unique key alias, else (with `allowCreate`) a
// new one. A creation fault is followed by a read-back, since the camera may have made the key.
[[nodiscard]] base::Result<std::string> reconcileOrCreateEnrollmentKey(const base::Context& ctx, const Manager& manager,
                                                                       const onvif::SecurityClient& security,
                                                                       bool allowCreate, const Journal& journal,
                                                                       const deviceKeyProfile& profile);

// A same-key renewal's request must carry the public key the journal saw in the assigned leaf.
[[nodiscard]] base::Result<void> verifyCSRSPKI(const trust::CSR& csr, const std::vector<RetirementKey>& retireKeys,
                                               std::string_view keyID);

// The Media Signing completion; returns the inspection read after the assignment.
[[nodiscard]] base::Result<MediaSigningInspection> completeMediaSigningEnrollment(const base::Context& ctx,
                                                                                  const Manager& manager,
                                                                                  safefile::Platform* platform,
                                                                                  std::string_view journalPath,
                                                                                  base::ByteView bundle);

// Writes the stored request of a Media Signing journal to `csrPath` again; the camera is not asked.
[[nodiscard]] base::Result<void> ExportMediaSigningCSR(std::string_view journalPath, std::string_view csrPath);

// How long a preparation may take: the operation deadline plus the key wait.
[[nodiscard]] base::Duration enrollmentPrepareDeadline(base::Duration keyTimeout);
// How long a completion may take: the operation deadline plus the longest HTTPS activation.
[[nodiscard]] base::Duration enrollmentCompleteDeadline();

}  // namespace workflow
