// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace safefile {
class Platform;
}

namespace workflow {

// "new" (the enrollment creates a camera key) or "same" (a Media Signing renewal reuses the key of the
// assigned user identity). A loaded journal may hold any text here; EnrollmentJournalPurpose refuses it.
using RenewalKeyMode = std::string;
inline constexpr std::string_view kRenewalKeyNew = "new";
inline constexpr std::string_view kRenewalKeySame = "same";

inline constexpr std::string_view kJournalPurposeTLS = "tls";
inline constexpr std::string_view kJournalPurposeMediaSigning = "media-signing";
inline constexpr int kJournalVersionTLS = 3;
inline constexpr int kJournalVersionMediaSigning = 4;

// Stages in the order a journal moves through them; it never goes back.
inline constexpr std::string_view kStageTLSPreparingKey = "tls-preparing-key";
inline constexpr std::string_view kStageMediaSigningPreparingKey = "media-signing-preparing-key";
inline constexpr std::string_view kStageCSRCreated = "csr-created";
inline constexpr std::string_view kStageCertificatesUploaded = "certificates-uploaded";
inline constexpr std::string_view kStagePathCreated = "path-created";
inline constexpr std::string_view kStageAssigned = "assigned";
inline constexpr std::string_view kStageVerified = "verified";

// Evidence that a keystore certificate is still the object the journal meant.
struct RetirementCertificate {
    std::string ID;
    std::string DERDigest;  // SHA-256 of the DER, 64 lower-case hex digits
    std::string KeyID;      // the key the camera reported for it; may be empty

    friend bool operator==(const RetirementCertificate&, const RetirementCertificate&) = default;
};

// Evidence for a keystore key.
struct RetirementKey {
    std::string ID;
    std::string SPKIDigest;  // SHA-256 of the SubjectPublicKeyInfo DER of a bound certificate

    friend bool operator==(const RetirementKey&, const RetirementKey&) = default;
};

// What an enrollment has created on the camera and how far it got. Fields are in file order. An
// empty list means absent (written as null or left out, depending on the field).
struct Journal {
    int Version = 0;
    std::string Purpose;
    std::string DeviceURL;
    std::string SecurityURL;
    std::string Username;
    std::string KeyAlgorithm;  // "rsa-2048", "rsa-3072", "ecc-p256" or "ecc-p384"; empty in a reservation
    RenewalKeyMode KeyMode;
    std::string EnrollmentID;
    std::string KeyID;
    std::string FactoryPathID;
    std::string FactoryPathDigest;
    std::string OldPathID;
    std::string OldPathDigest;
    std::string CommonName;
    std::vector<std::string> SANs;
    base::Bytes CSRDER;
    int HTTPSPort = 0;
    base::Time CreatedAt;
    std::string Stage;
    std::vector<std::string> CertificateIDs;
    std::vector<RetirementCertificate> StagedCertificates;
    std::string NewPathID;
    std::vector<RetirementCertificate> RetireCertificates;
    std::vector<RetirementKey> RetireKeys;

    friend bool operator==(const Journal&, const Journal&) = default;
};

// Decides whether a loaded journal is usable: "tls" or "media-signing", or why not. Every consumer
// calls it after LoadJournal.
[[nodiscard]] base::Result<std::string> EnrollmentJournalPurpose(const Journal& journal);
// Operator input: blanks and letter case ignored, empty meaning "new".
[[nodiscard]] base::Result<RenewalKeyMode> ParseRenewalKeyMode(std::string_view text);

// Reads and decodes a journal file; no validation beyond the format.
[[nodiscard]] base::Result<Journal> LoadJournal(std::string_view path);
// Replaces the journal file atomically (owner-only, flushed); a link or non-regular file is refused.
// base::ErrorKind::NotDurable means the file was replaced but the replacement is not proven durable.
[[nodiscard]] base::Result<void> SaveJournal(std::string_view path, const Journal& journal);
// The reservation: creates the file only if nothing has that name, and returns the exact bytes
// written so the caller can later recognise its own untouched reservation. When the file was
// written but could not be flushed, the reservation is removed again and the error says whether it
// was (kind NotDurable only while it remains).
[[nodiscard]] base::Result<base::Bytes> saveNewJournal(std::string_view path, const Journal& journal);
// Deletes the reservation only while it still holds exactly `reserved`; a missing file is fine.
[[nodiscard]] base::Result<void> removeJournalReservation(std::string_view path, base::ByteView reserved);
// Applies `change` to the in-memory journal and saves it; fails with "checkpoint <label>: <cause>".
// The in-memory journal goes back to its old state only when the file did too: after a replacement
// that is merely not durable (NotDurable) both hold the checkpoint.
[[nodiscard]] base::Result<void> checkpointJournal(std::string_view path, Journal& journal, std::string_view label,
                                                   const std::function<void(Journal&)>& change);

// The same on a given file-system realisation (tests inject failures through it).
[[nodiscard]] base::Result<void> SaveJournal(safefile::Platform& platform, std::string_view path,
                                             const Journal& journal);
[[nodiscard]] base::Result<base::Bytes> saveNewJournal(safefile::Platform& platform, std::string_view path,
                                                       const Journal& journal);
[[nodiscard]] base::Result<void> checkpointJournal(safefile::Platform& platform, std::string_view path,
                                                   Journal& journal, std::string_view label,
                                                   const std::function<void(Journal&)>& change);

// The file encoding both writers share: indented JSON with a final line feed.
[[nodiscard]] base::Result<base::Bytes> encodeJournal(const Journal& journal);
// The decoder behind LoadJournal (which adds "decode enrollment journal: " to its errors). Keys match
// without regard to letter case, unknown keys are ignored, null leaves a field as it is.
[[nodiscard]] base::Result<Journal> decodeJournal(base::ByteView data);

}  // namespace workflow
