// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "trust/csr.h"
#include "trust/issuance.h"
#include "workflow/enrollment.h"
#include "workflow/https_wait.h"
#include "workflow/issued_certificate.h"
#include "workflow/media_signing.h"
#include "workflow/media_signing_assignment.h"
#include "workflow/media_signing_certificate.h"

namespace workflow {

namespace {

// The longest HTTPS activation Capabilities::ActivationTimeout gives.
constexpr auto kLongestActivation = std::chrono::seconds(600);

// Wraps cause under a new message through base::Error::withCause, so callers can add context such
// as the journal path or retry advice while keeping the camera or file error attached underneath.
base::Error withText(std::string text, const base::Error& cause) {
    return base::Error::withCause(std::move(text), cause);
}

// Any Purpose other than the Media Signing constant is reported as TLS; the name appears only in
// the purpose-mismatch message of checkEnrollmentJournalResumable.
std::string journalDisplayName(const Journal& journal) {
    return journal.Purpose == kJournalPurposeMediaSigning ? "Media Signing" : "TLS";
}

// What a completion returns: the part of its purpose is set.
struct certificateEnrollmentResult {
    // Set only by a TLS completion; a Media Signing completion leaves it default-constructed.
    SetupResult TLS;
    // Set only by a Media Signing completion, from the inspection read after the assignment is
    // confirmed.
    MediaSigningInspection MediaSigning;
};

// A maximum of zero or below means the camera gave no limit, so any growth fits. Example: maximum
// 5, count 4, growth 1 gives 5 <= 5 and passes; growth 2 gives 6 and fails.
bool hasCapacity(int maximum, std::size_t count, std::size_t growth) {
    return maximum <= 0 || count + growth <= static_cast<std::size_t>(maximum);
}

// The stored copy of chain item `index`: the same DER, for the leaf bound to the journal's key, and
// for a Media Signing issuer one without a private key. Pre-existing issuers are found this way too.
base::Result<std::optional<onvif::Certificate>> enrollmentCertificate(const std::vector<onvif::Certificate>& stored,
                                                                      base::ByteView der, std::string_view keyID,
                                                                      bool mediaSigning, std::size_t index) {
    // Every stored certificate is checked rather than stopping at the first hit, so an ambiguous
    // inventory is reported instead of silently picking one.
    std::optional<onvif::Certificate> found;
    int candidates = 0;
    for (const auto& c : stored) {
        auto content = c.DER();
        // A stored record whose DER cannot be read is skipped, not treated as an error, so one
        // unreadable object does not block matching the others.
        if (!content || !std::ranges::equal(*content, der)) continue;
        if (index == 0 && c.KeyID != keyID) continue;
        // A missing HasPrivateKey counts as false, so an issuer record without that field can
        // still match.
        if (mediaSigning && index > 0 && c.HasPrivateKey.value_or(false)) continue;
        ++candidates;
        found = c;
    }
    // The message uses index + 1 so the chain position reads one-based, as in the upload progress
    // messages.
    if (candidates > 1)
        return base::fail(fmt::format("multiple stored certificates match imported chain item {}", index + 1));
    // An empty optional means no stored copy exists yet; callers then count or perform an upload.
    return found;
}

// A path with exactly the recorded certificates, in order, under the enrollment's path alias.
base::Result<std::optional<std::string>> enrollmentPath(const std::vector<onvif::Path>& paths,
                                                        const std::vector<std::string>& certificateIDs,
                                                        std::string_view alias) {
    // A match needs the same alias and the exact ordered ID list; the same IDs in another order,
    // or a different alias, do not count.
    std::optional<std::string> found;
    for (const auto& p : paths) {
        if (p.Alias != alias || p.CertificateIDs != certificateIDs) continue;
        // Fails on the second match, so any result returned is the only path with this alias and
        // chain.
        if (found)
            return base::fail(
                fmt::format("multiple certification paths match enrollment alias {}", base::quote(alias)));
        found = p.ID;
    }
    return found;
}

// This evidence pairs the camera ID and key binding with a SHA-256 hex digest of the DER;
// validateEnrollmentJournalCertificates rebuilds it from the camera's record and compares it with
// what the journal saved.
RetirementCertificate certificateEvidence(std::string_view id, base::ByteView der, std::string_view keyID) {
    return RetirementCertificate{.ID = std::string(id), .DERDigest = base::sha256Hex(der), .KeyID = std::string(keyID)};
}

base::Error enrollmentCheckpointCleanupError(const base::Error& err, std::string_view kind, std::string_view id,
                                             const std::optional<base::Error>& deleteErr) {
    // When the delete succeeded, or was never attempted, the original error is returned as is;
    // only a failed delete adds the advice to inspect the inventory.
    if (!deleteErr) return err;
    return withText(fmt::format("{}; failed to delete uncheckpointed camera {} {}: {}; inspect managed inventory "
                                "before retrying",
                                err, kind, base::quote(id), *deleteErr),
                    err);
}

// Both flags are derived from one read of the camera's assignment list; newAssigned takes
// precedence in assignmentPhase, and both false means the assignment moved to something the
// journal never recorded.
struct assignmentStatus {
    bool newAssigned = false;
    bool oldAssigned = false;
};

// How an assignment ended, decided by reading it back.
enum class assignmentOutcome { NotVerified = 0, NotRetained = 1, Retained = 2 };

// Holds one journal, its issued bundle and the open connection, and drives them through upload,
// path creation, assignment and verification, saving a checkpoint after each camera change.
// Manager and purpose are held by reference and must outlive the object; journal, bundle and
// connection are moved in.
class completion {
  public:
    completion(const Manager& m, safefile::Platform* platform, std::string journalPath,
               const certificateEnrollmentPurpose& purpose, Journal journal, IssuedBundle bundle, connection conn)
        : m_m(m),
          m_platform(platform),
          m_path(std::move(journalPath)),
          m_purpose(purpose),
          m_journal(std::move(journal)),
          m_bundle(std::move(bundle)),
          m_conn(std::move(conn)) {}

    // The stage decides where work resumes: CSRCreated and CertificatesUploaded still need uploads
    // and a path, while PathCreated and Assigned only need their recorded path revalidated.
    // Assignment and verification then run for every stage that checkEnrollmentJournalResumable
    // accepts.
    base::Result<certificateEnrollmentResult> run(const base::Context& ctx) {
        const std::string& stage = m_journal.Stage;
        if (stage == kStageCSRCreated || stage == kStageCertificatesUploaded) {
            if (stage == kStageCertificatesUploaded) {
                // Certificates already recorded are checked against the camera and the bundle
                // before more are uploaded, so a resumed upload only builds on objects that still
                // match.
                if (auto staged = validateEnrollmentJournalCertificates(ctx); !staged)
                    return base::fail(staged.error());
            }
            if (auto uploaded = uploadPhase(ctx); !uploaded) return base::fail(uploaded.error());
        } else {
            if (auto staged = validateEnrollmentJournalPath(ctx); !staged) return base::fail(staged.error());
        }
        if (auto assigned = assignmentPhase(ctx); !assigned) return base::fail(assigned.error());
        return verificationPhase(ctx);
    }

  private:
    std::string display() const { return std::string(m_purpose.displayName); }
    // Index 0 is the leaf and later entries are issuers; the journal's CertificateIDs line up with
    // these positions.
    const std::vector<base::Bytes>& chain() const { return m_bundle.Chain; }
    const onvif::SecurityClient& security() const { return m_conn.security; }

    // ---- checkpoints ----

    base::Result<void> checkpointEnrollment(std::string_view label, const std::function<void(Journal&)>& change) {
        // checkpointJournal restores the in-memory journal itself when the save did not take effect.
        if (m_platform) return checkpointJournal(*m_platform, m_path, m_journal, label, change);
        // With no platform, the overload that takes only the journal path does the save.
        return checkpointJournal(m_path, m_journal, label, change);
    }

    base::Result<void> checkpointEnrollmentObject(std::string_view label, std::string_view kind, std::string_view id,
                                                  const std::function<void(Journal&)>& change) {
        // A failed save is turned into retainedEnrollmentObjectError, which names the camera
        // object (kind and id) that exists but may not be recorded in the journal at m_path.
        auto saved = checkpointEnrollment(label, change);
        if (!saved) return base::fail(retainedEnrollmentObjectError(saved.error(), kind, id, m_path));
        return {};
    }

    // ---- upload phase ----

    base::Result<void> uploadPhase(const base::Context& ctx) {
        // Capacity and assignment are checked before anything is uploaded, so a camera that cannot
        // take the chain fails without gaining partial objects.
        if (auto room = preflight(ctx); !room) return base::fail(room.error());
        if (auto uploaded = uploadEnrollmentCertificates(ctx); !uploaded) return base::fail(uploaded.error());
        // After the loop every chain item has a recorded ID, so this re-reads all of them from the
        // camera before a path is built on them.
        if (auto staged = validateEnrollmentJournalCertificates(ctx); !staged)
            return base::fail(withText(
                fmt::format("{}; uploaded certificate IDs remain in journal {}", staged.error(), base::quote(m_path)),
                staged.error()));
        m_m.progress("Creating the " + display() + " certification path...");
        // ensureEnrollmentPath reuses an existing path with the same alias and IDs, so repeating
        // this phase after an interruption does not create a duplicate.
        auto pathID = ensureEnrollmentPath(ctx);
        if (!pathID) return base::fail(pathID.error());
        // NewPathID and the PathCreated stage are saved in one checkpoint, so a reloaded journal
        // never shows the stage without the path it names.
        if (auto saved =
                checkpointEnrollmentObject("created certification path " + *pathID, "certification path", *pathID,
                                           [&](Journal& j) {
                                               j.NewPathID = *pathID;
                                               j.Stage = kStagePathCreated;
                                           });
            !saved)
            return base::fail(saved.error());
        if (auto staged = validateEnrollmentJournalPath(ctx); !staged)
            return base::fail(
                withText(fmt::format("{}; created path ID remains in journal {} for inspection or cleanup",
                                     staged.error(), base::quote(m_path)),
                         staged.error()));
        return {};
    }

    base::Result<void> preflight(const base::Context& ctx) {
        // Recorded IDs beyond the chain length would push the loop's start index past the end;
        // rejecting them here keeps the index arithmetic below meaningful.
        if (m_journal.CertificateIDs.size() > chain().size())
            return base::fail("journal contains more certificate IDs than the imported chain");
        if (m_purpose.mediaSigning) return mediaSigningPreflight(ctx);

        auto inspection = m_m.Inspect(ctx);
        if (!inspection) return base::fail(inspection.error());

        // Items an interrupted run of this enrollment already stored (found with its certificate
        // alias) take no new room; an issuer the camera had before, under another alias, still does.
        const std::string alias = enrollmentCertificateAlias(m_purpose, m_journal);
        // working mimics the ID list after upload. Example: a chain of 3 with 1 recorded ID, item
        // 1 stored under this alias and item 2 missing, gives growth 1 and allStored false, so a
        // new path is also counted.
        std::vector<std::string> working = m_journal.CertificateIDs;
        std::size_t growth = 0;
        bool allStored = true;
        for (std::size_t i = m_journal.CertificateIDs.size(); i < chain().size(); ++i) {
            auto found = enrollmentCertificate(inspection->certificateObjects, chain()[i], m_journal.KeyID, false, i);
            if (!found) return base::fail(found.error());
            if (!*found) {
                allStored = false;
                ++growth;
                continue;
            }
            working.push_back((*found)->ID);
            if ((*found)->Alias != alias) ++growth;
        }
        // A new path is needed unless every remaining item is already stored and a path with
        // exactly those IDs and this alias already exists.
        std::size_t pathNeed = 1;
        if (allStored) {
            auto path = enrollmentPath(inspection->Paths, working, enrollmentPathAlias(m_purpose, m_journal));
            if (!path) return base::fail(path.error());
            if (*path) pathNeed = 0;
        }
        const auto& keystore = inspection->Capabilities.Keystore;
        if (!hasCapacity(keystore.MaximumCertificates, inspection->certificateObjects.size(), growth) ||
            !hasCapacity(keystore.MaximumPaths, inspection->Paths.size(), pathNeed))
            return base::fail("camera lacks capacity for the returned certificate chain and path");

        // Replacing an existing assignment reuses its slot; only a camera that started with no TLS
        // assignment needs room for one more.
        const std::size_t assignmentGrowth = m_journal.OldPathID.empty() ? 1 : 0;
        if (!hasCapacity(inspection->Capabilities.TLSServer.MaximumPaths, inspection->AssignedPathIDs.size(),
                         assignmentGrowth))
            return base::fail("camera TLS assignment capacity is full");
        // The TLS assignment must still be exactly what the journal saw at the start, either
        // nothing or the single old path.
        if (!tlsAssignmentMatchesOld(inspection->AssignedPathIDs))
            return base::fail("TLS assignment changed after this enrollment began; inspect the camera and start again");
        return {};
    }

    // Note: the key objects a camera makes for uploaded issuers are not counted; a full key store
    // then fails an upload, and the journal resumes once room is made.
    base::Result<void> mediaSigningPreflight(const base::Context& ctx) const {
        // Media Signing reads its own inventory and capabilities through inspectMediaSigning, and
        // the user assignment must be usable before capacity is counted.
        auto state = inspectMediaSigning(ctx, m_m, m_conn);
        if (!state) return base::fail(state.error());
        if (auto usable = requireUserMediaSigning(state->Inspection); !usable) return base::fail(usable.error());
        std::vector<std::string> working = m_journal.CertificateIDs;
        std::size_t growth = 0;
        for (std::size_t i = m_journal.CertificateIDs.size(); i < chain().size(); ++i) {
            auto found = enrollmentCertificate(state->Certificates, chain()[i], m_journal.KeyID, true, i);
            if (!found) return base::fail(found.error());
            // Unlike the TLS preflight, a stored match here takes no room whatever its alias; only
            // missing items add growth.
            if (*found)
                working.push_back((*found)->ID);
            else
                ++growth;
        }
        std::size_t pathNeed = 1;
        // The existing path is only looked for when nothing remains to upload, since a path cannot
        // yet name a certificate that is not stored.
        if (growth == 0) {
            auto path = enrollmentPath(state->Inspection.Paths, working, enrollmentPathAlias(m_purpose, m_journal));
            if (!path) return base::fail(path.error());
            if (*path) pathNeed = 0;
        }
        const auto& keystore = state->Capabilities.Keystore;
        if (!hasCapacity(keystore.MaximumCertificates, state->Certificates.size(), growth) ||
            !hasCapacity(keystore.MaximumPaths, state->Inspection.Paths.size(), pathNeed))
            return base::fail("camera lacks capacity for the returned certificate chain and path");
        // Journals at the Media Signing version are compared with their full recorded snapshot;
        // older journals only have the factory and user path IDs to compare.
        if (m_journal.Version == kJournalVersionMediaSigning)
            return validateMediaSigningJournalSnapshot(true, m_journal, *state);
        if (state->Inspection.FactoryPathID != m_journal.FactoryPathID ||
            state->Inspection.UserPathID != m_journal.OldPathID)
            return base::fail(
                "media signing assignments changed after this enrollment began; inspect the camera and start again");
        return {};
    }

    bool tlsAssignmentMatchesOld(const std::vector<std::string>& assigned) const {
        // An empty OldPathID stands for "nothing was assigned"; otherwise exactly one path, the
        // old one, must be assigned.
        if (m_journal.OldPathID.empty()) return assigned.empty();
        return assigned.size() == 1 && assigned.front() == m_journal.OldPathID;
    }

    base::Result<void> uploadEnrollmentCertificates(const base::Context& ctx) {
        // Repeats the preflight guard because this method also runs on resumed journals and relies
        // on the start index being within the chain.
        if (m_journal.CertificateIDs.size() > chain().size())
            return base::fail(
                fmt::format("{} journal contains more certificate IDs than the imported chain", display()));
        const std::string alias = enrollmentCertificateAlias(m_purpose, m_journal);
        // Starting after the recorded IDs skips items a previous run already checkpointed, so each
        // item is uploaded or adopted at most once.
        for (std::size_t i = m_journal.CertificateIDs.size(); i < chain().size(); ++i) {
            const base::Bytes& der = chain()[i];
            // The inventory is read again for every item, so a copy stored by an earlier run, or
            // by a lost upload answer, is adopted rather than uploaded twice.
            auto stored = security().GetCertificates(ctx);
            if (!stored) return base::wrapFail("read certificate inventory before upload", stored.error());
            auto found = enrollmentCertificate(*stored, der, m_journal.KeyID, m_purpose.mediaSigning, i);
            if (!found) return base::fail(found.error());

            onvif::Certificate record;
            if (*found) {
                record = std::move(**found);
            } else {
                m_m.progress(fmt::format("Uploading {} certificate {} of {}...", display(), i + 1, chain().size()));
                // The final argument is true only for the leaf, at index 0.
                auto uploaded = security().UploadCertificate(ctx, der, alias, i == 0);
                if (uploaded) {
                    record = std::move(*uploaded);
                } else {
                    // The camera may have stored it before its answer was lost.
                    auto again = readBackCertificate(ctx, der, i);
                    // A readback that fails, finds nothing or finds more than one copy leaves the
                    // upload unproven; both errors are reported and the journal is not touched.
                    if (!again) {
                        return base::fail(withText(
                            fmt::format("upload {} certificate {}: {}; certificate inventory readback did not prove "
                                        "a unique commit: {}",
                                        display(), i + 1, uploaded.error(), again.error()),
                            uploaded.error()));
                    }
                    record = std::move(*again);
                }
            }

            if (m_purpose.mediaSigning) {
                // Note: an upload's answer carries no HasPrivateKey; the issuer rule and the evidence
                // need the camera's own record.
                auto stored = security().GetCertificate(ctx, record.ID);
                // The record from GetCertificate replaces the upload answer, so the key and
                // private-key checks below use the camera's full record.
                if (!stored)
                    return base::wrapFail(
                        fmt::format("read uploaded {} certificate {} {}", display(), i + 1, base::quote(record.ID)),
                        stored.error());
                record = std::move(*stored);
            }
            // A leaf bound to any key other than the journal's is deleted before any checkpoint,
            // so the journal never records a leaf it cannot use.
            if (i == 0 && record.KeyID != m_journal.KeyID)
                return base::fail(deleteUncheckpointed(
                    base::Error(fmt::format("camera associated the issued {} certificate with unexpected key {}",
                                            display(), base::quote(record.KeyID))),
                    record.ID));
            // An issuer reported with a private key is removed the same way; only public issuer
            // records are accepted into a signing chain.
            if (m_purpose.mediaSigning && i > 0 && record.HasPrivateKey.value_or(false))
                return base::fail(deleteUncheckpointed(
                    base::Error(
                        fmt::format("camera associated {} issuer certificate {} with a private key", display(), i + 1)),
                    record.ID));

            // Each item is checkpointed on its own right after it is stored, so an interruption
            // leaves the journal listing exactly the items confirmed on the camera, in chain
            // order.
            const std::string id = record.ID;
            const auto evidence = certificateEvidence(id, der, record.KeyID);
            // Evidence is saved only for journals at or above the Media Signing version, matching
            // the evidence check in validateEnrollmentJournalCertificates.
            const bool withEvidence = m_journal.Version >= kJournalVersionMediaSigning;
            if (auto saved = checkpointEnrollmentObject("recorded certificate " + id, "certificate", id,
                                                        [&](Journal& j) {
                                                            j.CertificateIDs.push_back(id);
                                                            if (withEvidence) j.StagedCertificates.push_back(evidence);
                                                            j.Stage = kStageCertificatesUploaded;
                                                        });
                !saved)
                return base::fail(saved.error());
        }
        return {};
    }

    // After a failed upload: the one stored copy of the item, or why that could not be shown.
    base::Result<onvif::Certificate> readBackCertificate(const base::Context& ctx, base::ByteView der,
                                                         std::size_t index) const {
        // Uses the same matching rules as the upload path, so a copy the camera kept is found
        // under the same conditions as a copy stored before the upload.
        auto stored = security().GetCertificates(ctx);
        if (!stored) return base::fail(stored.error());
        auto found = enrollmentCertificate(*stored, der, m_journal.KeyID, m_purpose.mediaSigning, index);
        if (!found) return base::fail(found.error());
        // "not found" becomes the readback text in the upload error, next to the upload's own
        // failure.
        if (!*found) return base::fail("not found");
        return std::move(**found);
    }

    // Removes a certificate that was never checkpointed, even after the deadline or cancellation.
    base::Error deleteUncheckpointed(const base::Error& err, std::string_view id) const {
        // The delete result decides whether the caller gets err unchanged or err with the cleanup
        // failure appended.
        auto deleted = security().DeleteCertificate(base::Context::background(), id);
        return enrollmentCheckpointCleanupError(err, "certificate", id,
                                                deleted ? std::nullopt : std::optional<base::Error>(deleted.error()));
    }

    base::Result<std::string> ensureEnrollmentPath(const base::Context& ctx) {
        // Paths are looked up by alias and by the journal's ordered certificate IDs, the same pair
        // enrollmentPath uses in the preflight.
        const std::string alias = enrollmentPathAlias(m_purpose, m_journal);
        auto paths = security().GetPaths(ctx);
        if (!paths) return base::wrapFail("read certification paths before creation", paths.error());
        auto existing = enrollmentPath(*paths, m_journal.CertificateIDs, alias);
        if (!existing) return base::fail(existing.error());
        if (*existing) return **existing;

        // The IDs come from the journal, which validateEnrollmentJournalCertificates has just
        // confirmed against the camera and the bundle.
        auto created = security().CreatePath(ctx, m_journal.CertificateIDs, alias);
        if (created) return *created;
        // The camera may have made the path before its answer was lost.
        base::Error readBack("not found");
        // readBack stays "not found" when the re-read works but no path matches; it holds the read
        // error when the re-read itself fails.
        if (auto again = security().GetPaths(ctx); !again) {
            readBack = again.error();
        } else {
            auto found = enrollmentPath(*again, m_journal.CertificateIDs, alias);
            // Two matching paths after a failed create are an ambiguity and fail right away,
            // without the create error.
            if (!found) return base::fail(found.error());
            if (*found) return **found;
        }
        return base::fail(withText(fmt::format("create {} path: {}; path inventory readback did not prove a unique "
                                               "commit: {}",
                                               display(), created.error(), readBack),
                                   created.error()));
    }

    // ---- assignment phase ----

    base::Result<void> assignmentPhase(const base::Context& ctx) {
        // The assignment is read before anything changes, so a resumed run can tell an assignment
        // it already made from one it still needs to make.
        auto status = enrollmentAssignmentStatus(ctx);
        if (!status)
            return base::fail(withText(fmt::format("read {} assignment during completion: {}; staged objects remain in "
                                                   "journal {}",
                                                   display(), status.error(), base::quote(m_path)),
                                       status.error()));
        const bool atAssigned = m_journal.Stage == kStageAssigned;
        // At the Assigned stage the journal has already saved that the new path is selected; if it
        // is not, the journal is kept and nothing is changed.
        if (atAssigned && !status->newAssigned)
            return base::fail(fmt::format("assigned {} path {} is no longer selected; journal {} was preserved",
                                          display(), base::quote(m_journal.NewPathID), base::quote(m_path)));
        // Neither the new nor the old assignment is in place, so something outside this enrollment
        // changed it; nothing is assigned over it.
        if (!status->newAssigned && !status->oldAssigned)
            return base::fail(
                fmt::format("{} assignment changed while enrollment was awaiting assignment; journal {} was preserved",
                            display(), base::quote(m_path)));
        // Assignment is only requested when the new path is not already selected, so a run
        // interrupted after assigning but before its checkpoint does not assign again.
        if (!status->newAssigned) {
            if (m_purpose.mediaSigning) {
                // A signing identity must be valid at the moment it is put into service.
                if (auto current = validateMediaSigningCertificateTimes(chain(), m_m.clock().now()); !current)
                    return base::fail(current.error());
            }
            m_m.progress("Assigning the new " + display() + " certificate path...");
            auto [outcome, err] = assignEnrollmentPath(ctx);
            // Only a Retained outcome, read back from the camera, counts as success; NotVerified
            // and NotRetained both keep the journal for a retry.
            if (outcome != assignmentOutcome::Retained)
                return base::fail(withText(fmt::format("{}; staged objects remain in journal {} for safe retry or "
                                                       "cleanup",
                                                       *err, base::quote(m_path)),
                                           *err));
        }
        // A journal already at Assigned needs no new checkpoint and goes straight to verification.
        if (atAssigned) {
            m_m.progress("Resuming verification of the assigned " + display() + " certificate...");
            return {};
        }
        // The Assigned stage is saved only after the camera's readback confirmed the new path, so
        // a reloaded journal at this stage always reflects a confirmed assignment.
        if (auto saved = checkpointEnrollment("assigned stage", [](Journal& j) { j.Stage = kStageAssigned; }); !saved)
            return base::fail(
                withText(fmt::format("{}; assignment {} committed and journal {} may contain the "
                                     "assigned checkpoint, so reload it before retrying",
                                     saved.error(), base::quote(m_journal.NewPathID), base::quote(m_path)),
                         saved.error()));
        return {};
    }

    base::Result<assignmentStatus> enrollmentAssignmentStatus(const base::Context& ctx) const {
        // For Media Signing the factory path must be the one the journal recorded; any change
        // there fails instead of giving a status.
        if (m_purpose.mediaSigning) {
            auto assigned = security().AssignedMediaSigningPaths(ctx);
            if (!assigned) return base::fail(assigned.error());
            auto ids = mediaSigningAssignmentIDs(*assigned);
            if (!ids) return base::fail(ids.error());
            if (ids->factoryPathID != m_journal.FactoryPathID)
                return base::fail("factory Media Signing assignment changed after this enrollment began");
            // The non-empty check on NewPathID keeps an empty user path from counting as the new
            // one before a path has been recorded.
            return assignmentStatus{
                .newAssigned = !m_journal.NewPathID.empty() && ids->userPathID == m_journal.NewPathID,
                .oldAssigned = ids->userPathID == m_journal.OldPathID,
            };
        }
        auto assigned = security().AssignedPaths(ctx);
        if (!assigned) return base::fail(assigned.error());
        // Only a single assigned path counts; a list with the new path plus another is neither new
        // nor old. Example: OldPathID empty and nothing assigned gives oldAssigned true; a list
        // holding only NewPathID gives newAssigned true.
        const auto only = [&](const std::string& id) { return assigned->size() == 1 && assigned->front() == id; };
        return assignmentStatus{
            .newAssigned = !m_journal.NewPathID.empty() && only(m_journal.NewPathID),
            .oldAssigned = m_journal.OldPathID.empty() ? assigned->empty() : only(m_journal.OldPathID),
        };
    }

    // The camera's list after the request decides, not the request's answer.
    std::pair<assignmentOutcome, std::optional<base::Error>> assignEnrollmentPath(const base::Context& ctx) const {
        const std::string& newID = m_journal.NewPathID;
        if (m_purpose.mediaSigning) {
            // The Media Signing outcome is converted through its integer value, so the numbering
            // of assignmentOutcome must stay in step with the outcome type
            // addMediaSigningAssignment returns.
            const securityAssignmentClient client(security());
            auto added = addMediaSigningAssignment(ctx, client, m_journal.FactoryPathID, newID);
            return {static_cast<assignmentOutcome>(static_cast<int>(added.Outcome)), std::move(added.Error)};
        }
        // With no old path the new one is added; otherwise the old one is replaced in one request,
        // keeping a single TLS assignment.
        auto requested = m_journal.OldPathID.empty() ? security().AddAssignment(ctx, newID)
                                                     : security().ReplaceAssignment(ctx, m_journal.OldPathID, newID);
        // The list is read back whether or not the request reported success, because a request
        // whose answer was lost may still have taken effect.
        auto live = security().AssignedPaths(ctx);
        if (!live) {
            // When both the request and the readback failed, both errors are reported and the
            // outcome stays unverified.
            if (!requested)
                return {assignmentOutcome::NotVerified,
                        withText(fmt::format("assign TLS path {}: {}; assignment readback also failed: {}",
                                             base::quote(newID), requested.error(), live.error()),
                                 requested.error())};
            return {assignmentOutcome::NotVerified, base::Error::wrap("verify TLS assignment", live.error())};
        }
        // A readback showing only the new path counts as retained even if the request reported an
        // error.
        if (live->size() == 1 && live->front() == newID) return {assignmentOutcome::Retained, std::nullopt};
        // The readback worked but did not show the new path; the request's own error is preferred
        // when there is one, otherwise the camera simply did not keep it.
        if (!requested)
            return {assignmentOutcome::NotRetained,
                    base::Error::wrap(fmt::format("assign TLS path {}", base::quote(newID)), requested.error())};
        return {assignmentOutcome::NotRetained,
                base::Error(fmt::format("camera did not retain TLS assignment {}", base::quote(newID)))};
    }

    // ---- verification phase ----

    base::Result<certificateEnrollmentResult> verificationPhase(const base::Context& ctx) {
        // Every failure in this phase keeps the journal at its current stage and says that
        // assigned objects are still recorded there.
        const auto remain = [&](const base::Error& err) {
            return withText(fmt::format("{}; assigned objects remain in journal {}", err, base::quote(m_path)), err);
        };
        // The path is revalidated here as well, so a journal that reached Assigned in an earlier
        // run is checked against the camera before it is verified.
        if (auto staged = validateEnrollmentJournalPath(ctx); !staged) return base::fail(remain(staged.error()));
        auto result = finishCertificateEnrollment(ctx);
        if (!result) return base::fail(remain(result.error()));
        // Once Verified is saved, checkEnrollmentJournalResumable rejects the journal as complete,
        // so this checkpoint runs only after verification succeeded.
        if (auto saved = checkpointEnrollment("verified stage", [](Journal& j) { j.Stage = kStageVerified; }); !saved)
            return base::fail(withText(fmt::format("{}; verification succeeded and journal {} may contain the verified "
                                                   "checkpoint, so reload it before retrying",
                                                   saved.error(), base::quote(m_path)),
                                       saved.error()));
        return result;
    }

    base::Result<certificateEnrollmentResult> finishCertificateEnrollment(const base::Context& ctx) const {
        if (m_purpose.mediaSigning) {
            // The camera's own reading, last: the user path it reports now is the proof.
            auto state = inspectMediaSigning(ctx, m_m, m_conn);
            if (!state) return base::fail(state.error());
            // The reported user path must equal NewPathID; the assignment readback alone is not
            // taken as proof.
            if (state->Inspection.UserPathID != m_journal.NewPathID)
                return base::fail(fmt::format("camera did not retain Media Signing user assignment {}",
                                              base::quote(m_journal.NewPathID)));
            return certificateEnrollmentResult{.TLS = {}, .MediaSigning = std::move(state->Inspection)};
        }
        const Options& o = m_m.options();
        // The port comes from the journal, so HTTPS is turned on and verified on the port recorded
        // when the enrollment began.
        const int port = m_journal.HTTPSPort;
        const base::Bytes& leaf = m_bundle.Leaf.DER;
        // Only HTTPS is switched; HTTP stays as the operator left it.
        if (auto on = m_conn.client->SetHTTPS(ctx, m_conn.deviceURL, true, port); !on) return base::fail(on.error());
        // kHTTPSStateBudget limits how long the switch may take to settle before the presented
        // certificate is checked.
        if (auto stable = waitForHTTPSStateStable(ctx, m_conn, true, kHTTPSStateBudget, m_m.clock()); !stable)
            return base::fail(stable.error());
        // The camera's capabilities give the activation timeout used for waiting on the new
        // certificate, the same timeout enrollmentCompleteDeadline allows for through
        // kLongestActivation.
        auto capabilities = security().GetCapabilities(ctx);
        if (!capabilities) return base::wrapFail("read TLS setup duration", capabilities.error());
        // Waits until the host presents exactly the issued leaf on the journal's port; the port is
        // narrowed to 16 bits for the TLS connection.
        if (auto presented = waitForCertificate(ctx, m_conn.device.host, static_cast<std::uint16_t>(port), leaf,
                                                capabilities->ActivationTimeout(), m_m.clock());
            !presented)
            return base::fail(presented.error());
        // An ONVIF call pinned to the new leaf, with the configured credentials, confirms that the
        // device answers through the new identity.
        auto pinned = verifyPinnedONVIF(ctx, m_conn.deviceURL, o.Username, o.Password, port, o.Timeout, leaf, o.Clock);
        if (!pinned) return base::fail(pinned.error());
        auto after = m_m.inspectHTTPSWithPin(ctx, leaf, pinned->HTTPSURL);
        if (!after) return base::fail(after.error());
        certificateEnrollmentResult result;
        result.TLS.Inspection = std::move(*after);
        result.TLS.KeyID = m_journal.KeyID;
        // front() always has an element here, because validateEnrollmentJournalPath required the
        // ID list to equal the chain length and validateEnrollmentJournalCertificates rejects an
        // empty list.
        result.TLS.CertificateID = m_journal.CertificateIDs.front();
        result.TLS.PathID = m_journal.NewPathID;
        result.TLS.HTTPSURL = std::move(pinned->HTTPSURL);
        result.TLS.Certificate = m_bundle.Leaf;
        result.TLS.CreatedNewIdentity = true;
        return result;
    }

    // ---- consistency of what the journal records ----

    base::Result<void> validateEnrollmentJournalCertificates(const base::Context& ctx) const {
        const auto& ids = m_journal.CertificateIDs;
        // An empty list, or one longer than the chain, cannot be a prefix of the imported chain.
        if (ids.empty() || ids.size() > chain().size())
            return base::fail("staged certificate IDs do not match the imported chain");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto c = security().GetCertificate(ctx, ids[i]);
            if (!c) return base::wrapFail(fmt::format("read staged certificate {}", base::quote(ids[i])), c.error());
            auto der = c->DER();
            if (!der) return base::fail(der.error());
            // IDs are checked in order, so ids[i] must hold exactly the DER of chain item i; a
            // correct set in the wrong order fails here.
            if (*der != chain()[i])
                return base::fail(
                    fmt::format("staged certificate {} does not match the imported bundle", base::quote(ids[i])));
            if (m_journal.Version >= kJournalVersionMediaSigning) {
                // A journal at or above the Media Signing version must hold one evidence entry for
                // each recorded ID, in the same order.
                if (i >= m_journal.StagedCertificates.size())
                    return base::fail(
                        fmt::format("journal is missing certificate evidence for {}", base::quote(ids[i])));
                // The evidence is rebuilt from the camera's record, so a changed ID, DER digest or
                // key binding fails.
                if (m_journal.StagedCertificates[i] != certificateEvidence(c->ID, *der, c->KeyID))
                    return base::fail(fmt::format("journal certificate evidence for {} does not match camera material",
                                                  base::quote(ids[i])));
            }
            if (i == 0 && c->KeyID != m_journal.KeyID)
                return base::fail(fmt::format("staged leaf certificate is not bound to journal key {}",
                                              base::quote(m_journal.KeyID)));
            if (m_purpose.mediaSigning) {
                // For Media Signing the leaf must also be bound to some key; an empty KeyID fails
                // even when the journal's KeyID is empty as well.
                if (i == 0 && c->KeyID.empty())
                    return base::fail("staged Media Signing leaf certificate has no camera key binding");
                if (i > 0 && c->HasPrivateKey.value_or(false))
                    return base::fail(fmt::format("staged issuer certificate {} unexpectedly has a private key",
                                                  base::quote(ids[i])));
            }
        }
        return {};
    }

    base::Result<void> validateEnrollmentJournalPath(const base::Context& ctx) const {
        const auto& ids = m_journal.CertificateIDs;
        // A staged path always covers the full chain, so a partial ID list means the journal
        // cannot be at a path stage.
        if (ids.size() != chain().size())
            return base::fail("staged certification path does not contain the complete imported chain");
        // The certificates are rechecked first so the path is only compared against IDs confirmed
        // to hold the bundle.
        if (auto staged = validateEnrollmentJournalCertificates(ctx); !staged) return base::fail(staged.error());
        const std::string& id = m_journal.NewPathID;
        auto path = security().GetPath(ctx, id);
        if (!path)
            return base::wrapFail(fmt::format("read staged certification path {}", base::quote(id)), path.error());
        // ID and length are checked separately from order so that a reordered path gets its own
        // message.
        if (path->ID != id || path->CertificateIDs.size() != ids.size())
            return base::fail(fmt::format("staged certification path {} does not match its journal", base::quote(id)));
        if (path->CertificateIDs != ids)
            return base::fail(fmt::format("staged certification path {} certificate order does not match its journal",
                                          base::quote(id)));
        return {};
    }

    const Manager& m_m;
    // May be null; checkpointEnrollment then saves through the path-only overload.
    safefile::Platform* m_platform;
    std::string m_path;
    // Held by reference, so the purpose object passed in must outlive the completion.
    const certificateEnrollmentPurpose& m_purpose;
    // The in-memory journal that checkpointJournal updates; later phases read stage, IDs and path
    // from it, not from disk.
    Journal m_journal;
    IssuedBundle m_bundle;
    connection m_conn;
};

// The camera signs a fresh request with the journal's key (nothing is stored); its public key must be
// the one in the journal's request.
base::Result<void> verifyLiveJournalKey(const base::Context& ctx, const Manager& m, const connection& conn,
                                        const Journal& journal) {
    // A journal CSR that no longer parses is reported as an invalid journal before the camera is
    // asked for anything.
    auto saved = trust::ParseCSR(journal.CSRDER);
    if (!saved) return base::wrapFail("journal contains an invalid CSR", saved.error());
    auto profile = profileForJournal(journal);
    if (!profile) return base::fail(profile.error());
    auto extensions = mediaSigningCertificateExtensions();
    if (!extensions) return base::fail(extensions.error());
    // The fresh request is made with the journal's key ID, common name, profile and extensions;
    // only its public key is used afterwards.
    auto fresh = createCSRForKey(ctx, m, conn.security, journal.KeyID, journal.CommonName, *profile, *extensions);
    if (!fresh)
        return base::wrapFail(fmt::format("prove possession of journal key {}", base::quote(journal.KeyID)),
                              fresh.error());
    auto savedKey = trust::RequestPublicKeyDER(journal.CSRDER);
    auto freshKey = trust::RequestPublicKeyDER(fresh->DER);
    // A key that fails to extract from either request counts as a mismatch, just like different
    // public keys.
    if (!savedKey || !freshKey || *savedKey != *freshKey)
        return base::fail(fmt::format("camera key {} no longer contains the public key saved in the journal CSR",
                                      base::quote(journal.KeyID)));
    return {};
}

// Before any change: the camera still holds the identities the journal recorded, and the journal's
// key is there and still signs with the public key of the stored request.
base::Result<void> verifyMediaSigningJournalKey(const base::Context& ctx, const Manager& m, const connection& conn,
                                                const Journal& journal) {
    // Only journals at the current Media Signing version carry a snapshot to compare; older ones
    // go straight to the key checks.
    if (journal.Version == kJournalVersionMediaSigning) {
        auto state = inspectMediaSigning(ctx, m, conn);
        if (!state) return base::fail(state.error());
        if (auto same = validateMediaSigningJournalSnapshot(true, journal, *state); !same)
            return base::fail(same.error());
    }
    auto keys = conn.security.GetKeys(ctx);
    if (!keys) return base::wrapFail("read journal key", keys.error());
    // The key must be in the inventory under the expected alias; the last argument is true only
    // when the journal's KeyMode is kRenewalKeyNew.
    if (auto present = requireEnrollmentKey(*keys, journal.KeyID, enrollmentKeyAlias(kMediaSigningEnrollment, journal),
                                            journal.KeyMode == kRenewalKeyNew);
        !present)
        return base::wrapFail("journal key is not available", present.error());
    // Presence alone is not enough: the key must still sign with the public key saved in the
    // journal CSR.
    return verifyLiveJournalKey(ctx, m, conn, journal);
}

base::Result<certificateEnrollmentResult> completeCertificateEnrollment(
    const base::Context& ctx, const Manager& m, safefile::Platform* platform, std::string_view journalPath,
    base::ByteView bundle, const certificateEnrollmentPurpose& purpose, const EnrollmentRequest& request) {
    // A path that is empty or only whitespace is rejected before any file is read.
    if (base::trimSpace(journalPath).empty())
        return base::fail(fmt::format("{} enrollment journal path is required", purpose.displayName));
    auto journal = LoadJournal(journalPath);
    if (!journal) return base::fail(journal.error());
    // Stage and ID consistency are checked before the bundle or the camera are touched.
    if (auto resumable = checkEnrollmentJournalResumable(*journal, purpose); !resumable)
        return base::fail(resumable.error());
    // A Media Signing journal without its factory path ID cannot check that the factory assignment
    // is unchanged, so it is rejected.
    if (purpose.mediaSigning && base::trimSpace(journal->FactoryPathID).empty())
        return base::fail("media signing journal is missing its factory path ID");

    // The bundle is validated at the current clock time; uploadPending tells the validation
    // whether certificates are still to be uploaded or are already on the camera.
    const bool uploadPending = journal->Stage == kStageCSRCreated || journal->Stage == kStageCertificatesUploaded;
    auto issued =
        validateCertificateEnrollmentBundle(*journal, bundle, m.clock().now(), uploadPending, purpose.purpose);
    if (!issued) return base::fail(issued.error());
    // The fingerprint callback is only asked for TLS and only when one is set; a false answer
    // stops before any camera change.
    if (!purpose.mediaSigning && request.ConfirmFingerprint &&
        !request.ConfirmFingerprint(issued->Leaf, CertificateOrigin::IssuedByCA))
        return base::fail("certificate fingerprint was not accepted");

    // Note: over an https device URL the stored pin names the identity this enrollment replaces;
    // once the new path is assigned, only the leaf just confirmed is presented. A signing identity
    // never changes what HTTPS presents.
    auto conn = purpose.mediaSigning ? m.connect(ctx) : connectAccepting(ctx, m, issued->Leaf.DER);
    // For TLS the connection accepts the issued leaf, so it keeps working after the new path is
    // assigned and the device presents it.
    if (!conn) return base::fail(conn.error());
    // The live connection must reach the same device and security URLs, with the same username,
    // that the journal recorded.
    if (conn->deviceURL != journal->DeviceURL || conn->securityURL != journal->SecurityURL ||
        m.options().Username != journal->Username)
        return base::fail("journal belongs to a different camera endpoint or username");
    if (purpose.mediaSigning) {
        // Media Signing proves the journal's key and recorded state before anything is uploaded or
        // assigned.
        if (auto live = verifyMediaSigningJournalKey(ctx, m, *conn, *journal); !live) return base::fail(live.error());
    }

    // Journal, bundle and connection are moved into the completion, so they must not be used here
    // after this line.
    completion run(m, platform, std::string(journalPath), purpose, std::move(*journal), std::move(*issued),
                   std::move(*conn));
    return run.run(ctx);
}

}  // namespace

base::Result<void> checkEnrollmentJournalResumable(const Journal& journal,
                                                   const certificateEnrollmentPurpose& purpose) {
    // The purpose is read from the journal itself and must equal the one being completed.
    auto kind = EnrollmentJournalPurpose(journal);
    if (!kind) return base::fail(kind.error());
    if (*kind != purpose.purpose)
        return base::fail(
            fmt::format("journal is for {}, not {} enrollment", journalDisplayName(journal), purpose.displayName));
    const std::string& stage = journal.Stage;
    // A journal still at the purpose's preparing stage has no CSR to resume from; the message
    // points to the key that may need cleanup.
    if (stage == purpose.preparingStage)
        return base::fail(
            fmt::format("{} preparation journal is not resumable; inspect camera key inventory and clean "
                        "up key {} if present",
                        purpose.displayName, base::quote(journal.KeyID)));
    if (stage == kStageVerified)
        return base::fail(fmt::format("{} enrollment journal is already complete", purpose.displayName));
    // Only these four stages are resumable; any other stage, including unknown ones, is rejected.
    if (stage != kStageCSRCreated && stage != kStageCertificatesUploaded && stage != kStagePathCreated &&
        stage != kStageAssigned)
        return base::fail(fmt::format("journal stage {} cannot be resumed by this version", base::quote(stage)));
    // A CSRCreated journal must hold no certificate or path IDs, and a CertificatesUploaded
    // journal no path ID; anything more means the stage and its contents disagree.
    if (stage == kStageCSRCreated && (!journal.CertificateIDs.empty() || !journal.NewPathID.empty()))
        return base::fail("CSR journal unexpectedly contains certificate or path IDs");
    if (stage == kStageCertificatesUploaded && !journal.NewPathID.empty())
        return base::fail("certificate-upload journal unexpectedly contains a path ID");
    return {};
}

base::Result<SetupResult> completeTLSEnrollment(const base::Context& ctx, const Manager& manager,
                                                safefile::Platform* platform, std::string_view journalPath,
                                                base::ByteView bundle, const EnrollmentRequest& request) {
    // Runs the shared completion with the TLS purpose and keeps only the TLS part of the result.
    auto done = completeCertificateEnrollment(ctx, manager, platform, journalPath, bundle, kTLSEnrollment, request);
    if (!done) return base::fail(done.error());
    return std::move(done->TLS);
}

base::Result<SetupResult> Manager::CompleteEnrollment(const base::Context& ctx, std::string_view journalPath,
                                                      base::ByteView bundle, const EnrollmentRequest& request) const {
    // Passes no platform, so checkpoints are saved through the path-only overload.
    return completeTLSEnrollment(ctx, *this, nullptr, journalPath, bundle, request);
}

base::Result<MediaSigningInspection> completeMediaSigningEnrollment(const base::Context& ctx, const Manager& manager,
                                                                    safefile::Platform* platform,
                                                                    std::string_view journalPath,
                                                                    base::ByteView bundle) {
    // Media Signing takes no request, so no fingerprint confirmation runs for it.
    auto done = completeCertificateEnrollment(ctx, manager, platform, journalPath, bundle, kMediaSigningEnrollment, {});
    if (!done) return base::fail(done.error());
    return std::move(done->MediaSigning);
}

base::Duration enrollmentCompleteDeadline() {
    // The sum covers an operation deadline plus the longest activation wait and the HTTPS settling
    // budget. Example: with kLongestActivation at 600 seconds, the deadline is kOperationDeadline
    // + 600 s + kHTTPSStateBudget.
    return kOperationDeadline + kLongestActivation + kHTTPSStateBudget;
}

}  // namespace workflow
