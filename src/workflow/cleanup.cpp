// SPDX-License-Identifier: Apache-2.0
#include "workflow/cleanup.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "safefile/safefile.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"
#include "workflow/media_signing_assignment.h"

namespace workflow {

namespace {

// Works out which camera paths, certificates and keys a cleanup may delete and which it must keep,
// and carries those plans through JSON and text. cleanupPlan picks objects with a managed alias
// that nothing references, then holds back IDs named by unfinished TLS enrollment journals.
// journalCleanupPlan handles one Media Signing journal: it either archives the journal and retains
// its objects or, with matching evidence, lists old objects for retirement. Both paths use
// inventoryCertificates, and the reference cascade runs from path to certificate to key.
// encodeCleanupPlans writes plans and decodeCleanupPlans reads them back strictly.
constexpr std::string_view kManagedPrefix = "Orbelin Vestrel";
constexpr std::string_view kMediaSigningPrefix = "Orbelin Vestrel Media Signing";

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

// Linear search keeps first-insertion order, which matters for lists that are not sorted
// afterwards.
void addUnique(std::vector<std::string>& list, std::string_view id) {
    if (!contains(list, id)) list.emplace_back(id);
}

// std::unique only drops adjacent duplicates, so the sort must come first.
void sortUnique(std::vector<std::string>& list) {
    std::ranges::sort(list);
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Every stored certificate, also those that could not be described: otherwise the key of an
// unparsable certificate would look unused.
std::vector<onvif::Certificate> inventoryCertificates(const Inspection& inspection) {
    // certificateObjects is preferred when present; otherwise the raw objects behind the described
    // certificates are used.
    if (!inspection.certificateObjects.empty()) return inspection.certificateObjects;
    std::vector<onvif::Certificate> out;
    for (const auto& c : inspection.Certificates) out.push_back(c.Object);
    return out;
}

// IDs chosen for deletion in each object class; selectGeneric returns each list sorted and without
// repeats.
struct genericSelection {
    std::vector<std::string> paths, certificates, keys;
};

// The selection with `kept` IDs counted as unmanaged.
genericSelection selectGeneric(const Inspection& inspection, const std::vector<onvif::Certificate>& certificates,
                               const std::set<std::string>& kept) {
    // Paths assigned to TLS or Media Signing are never candidates, even when their alias is
    // managed.
    std::set<std::string> referenced(inspection.AssignedPathIDs.begin(), inspection.AssignedPathIDs.end());
    referenced.insert(inspection.MediaSigningPathIDs.begin(), inspection.MediaSigningPathIDs.end());
    // An object is a candidate only if its alias is managed and no kept journal names its ID.
    const auto candidate = [&](const std::string& id, const std::string& alias) {
        return managedAlias(alias) && !kept.contains(id);
    };

    genericSelection out;
    std::set<std::string> certificatesInUse;
    // A path that stays for any reason marks all its certificates as in use, so a managed
    // certificate inside an unmanaged or assigned path is kept.
    for (const auto& path : inspection.Paths) {
        if (candidate(path.ID, path.Alias) && !referenced.contains(path.ID)) {
            out.paths.push_back(path.ID);
        } else {
            certificatesInUse.insert(path.CertificateIDs.begin(), path.CertificateIDs.end());
        }
    }
    std::set<std::string> keysInUse;
    // Likewise a certificate that stays protects its key; because of this cascade the loops must
    // run paths, then certificates, then keys.
    for (const auto& certificate : certificates) {
        if (candidate(certificate.ID, certificate.Alias) && !certificatesInUse.contains(certificate.ID)) {
            out.certificates.push_back(certificate.ID);
        } else if (!certificate.KeyID.empty()) {
            keysInUse.insert(certificate.KeyID);
        }
    }
    for (const auto& key : inspection.Keys) {
        if (candidate(key.ID, key.Alias) && !keysInUse.contains(key.ID)) out.keys.push_back(key.ID);
    }
    sortUnique(out.paths);
    sortUnique(out.certificates);
    sortUnique(out.keys);
    return out;
}

// Both inputs must be sorted, which sortUnique provides. Example: all {a,b,c} minus rest {b} gives
// {a,c}, the IDs held back only by kept journals.
std::vector<std::string> difference(const std::vector<std::string>& all, const std::vector<std::string>& remaining) {
    std::vector<std::string> out;
    std::ranges::set_difference(all, remaining, std::back_inserter(out));
    return out;
}

// Only the certificates, key and new path that a journal records are protected; its old path is
// not.
std::set<std::string> keptIDs(const Journal& journal) {
    std::set<std::string> ids(journal.CertificateIDs.begin(), journal.CertificateIDs.end());
    if (!journal.KeyID.empty()) ids.insert(journal.KeyID);
    if (!journal.NewPathID.empty()) ids.insert(journal.NewPathID);
    return ids;
}

// Only these four stages count as unfinished; a journal at any other stage protects nothing in the
// generic plan.
bool unfinishedTLSStage(std::string_view stage) {
    return stage == kStageCSRCreated || stage == kStageCertificatesUploaded || stage == kStagePathCreated ||
           stage == kStageAssigned;
}

// ---- journal plan ----

std::string mediaSigningAliasBase(const Journal& journal) {
    // The Media Signing journal version gets an alias base that includes the enrollment ID, so its
    // objects can also be matched by exact alias, not just by recorded ID.
    if (journal.Version == kJournalVersionMediaSigning)
        return fmt::format("Orbelin Vestrel Media Signing enrollment {}", journal.EnrollmentID);
    return std::string(kMediaSigningPrefix);
}

const onvif::Certificate* findCertificate(const std::vector<onvif::Certificate>& certificates, std::string_view id) {
    const auto it = std::ranges::find(certificates, id, &onvif::Certificate::ID);
    return it == certificates.end() ? nullptr : &*it;
}

const onvif::Path* findPath(const std::vector<onvif::Path>& paths, std::string_view id) {
    const auto it = std::ranges::find(paths, id, &onvif::Path::ID);
    return it == paths.end() ? nullptr : &*it;
}

bool keyPresent(const std::vector<onvif::Key>& keys, std::string_view id) {
    return std::ranges::find(keys, id, &onvif::Key::ID) != keys.end();
}

// Marks as retained every object the journal names. For the Media Signing journal version it also
// marks objects whose alias is the base plus " path", " certificate", " key" or " certificate
// key". It never adds anything to the delete lists.
void retainJournalObjects(CleanupPlan& plan, const Journal& journal, const Inspection& inspection,
                          const std::vector<onvif::Certificate>& certificates) {
    const bool v4 = journal.Version == kJournalVersionMediaSigning;
    const std::string base = mediaSigningAliasBase(journal);

    for (const auto& path : inspection.Paths) {
        if ((!journal.OldPathID.empty() && path.ID == journal.OldPathID) ||
            (!journal.NewPathID.empty() && path.ID == journal.NewPathID) || (v4 && path.Alias == base + " path"))
            addUnique(plan.RetainedPathIDs, path.ID);
    }

    std::set<std::string> certificateIDs(journal.CertificateIDs.begin(), journal.CertificateIDs.end());
    std::set<std::string> keyIDs;
    if (!journal.KeyID.empty()) keyIDs.insert(journal.KeyID);
    for (const auto& staged : journal.StagedCertificates) {
        certificateIDs.insert(staged.ID);
        if (!staged.KeyID.empty()) keyIDs.insert(staged.KeyID);
    }
    for (const auto& retired : journal.RetireCertificates) certificateIDs.insert(retired.ID);
    for (const auto& retired : journal.RetireKeys) keyIDs.insert(retired.ID);

    for (const auto& certificate : certificates) {
        if (certificateIDs.contains(certificate.ID) || (v4 && certificate.Alias == base + " certificate")) {
            addUnique(plan.RetainedCertificateIDs, certificate.ID);
            // A retained certificate pulls in its key, so the key loop below must run after this
            // one.
            if (!certificate.KeyID.empty()) keyIDs.insert(certificate.KeyID);
        }
    }
    for (const auto& key : inspection.Keys) {
        if (keyIDs.contains(key.ID) || (v4 && (key.Alias == base + " key" || key.Alias == base + " certificate key")))
            addUnique(plan.RetainedKeyIDs, key.ID);
    }
}

base::Result<void> verifyRetirementCertificate(const RetirementCertificate& record,
                                               const onvif::Certificate& certificate) {
    auto der = certificate.DER();
    if (!der) return base::fail(der.error());
    // The material counts as proven only when the SHA-256 hex of the certificate's DER and its key
    // ID both match the record; an ID reused for other material fails.
    if (base::sha256Hex(*der) != record.DERDigest || certificate.KeyID != record.KeyID) {
        return base::fail(
            fmt::format("retirement certificate ID {} now identifies different material", base::quote(record.ID)));
    }
    return {};
}

base::Result<void> verifyRecordedPath(std::string_view pathID, const std::vector<std::string>& recordedIDs,
                                      const std::vector<RetirementCertificate>& staged,
                                      const std::vector<onvif::Path>& paths,
                                      const std::vector<onvif::Certificate>& certificates) {
    const onvif::Path* path = findPath(paths, pathID);
    if (!path) return base::fail(fmt::format("path {} is missing", base::quote(pathID)));
    // The recorded IDs must be non-empty, equal the path's certificate list in the same order, and
    // pair one-to-one with the staged records.
    if (recordedIDs.empty() || recordedIDs.size() != staged.size() || recordedIDs != path->CertificateIDs)
        return base::fail(fmt::format("path {} does not have the recorded certificate order", base::quote(pathID)));
    for (std::size_t i = 0; i < recordedIDs.size(); ++i) {
        // Staged record i must carry the ID at position i, so each piece of evidence lines up with
        // its place in the chain.
        if (staged[i].ID != recordedIDs[i]) {
            return base::fail(
                fmt::format("path {} evidence does not follow its certificate order", base::quote(pathID)));
        }
        const onvif::Certificate* certificate = findCertificate(certificates, recordedIDs[i]);
        if (!certificate) {
            return base::fail(
                fmt::format("path {} certificate {} is missing", base::quote(pathID), base::quote(recordedIDs[i])));
        }
        if (auto ok = verifyRetirementCertificate(staged[i], *certificate); !ok) return ok;
    }
    return {};
}

void planVerifiedRetirement(CleanupPlan& plan, const Journal& journal, const Inspection& inspection,
                            const std::vector<onvif::Certificate>& certificates) {
    // Without an old-path digest or any retirement records nothing can be proven, so every journal
    // object is retained and the plan only carries a note.
    if (journal.OldPathDigest.empty() || journal.RetireCertificates.empty()) {
        retainJournalObjects(plan, journal, inspection, certificates);
        plan.Notes.emplace_back(
            "the verified journal lacks complete version 4 retirement evidence; listed objects require external "
            "camera administration");
        return;
    }
    // An old path that is already gone is skipped; one still present is deleted only when its full
    // evidence digest equals the journal's.
    if (findPath(inspection.Paths, journal.OldPathID)) {
        auto evidence = mediaSigningPathEvidence(journal.OldPathID, inspection.Paths, certificates);
        if (evidence && evidence->Digest == journal.OldPathDigest) {
            addUnique(plan.PathIDs, journal.OldPathID);
        } else {
            addUnique(plan.RetainedPathIDs, journal.OldPathID);
            plan.Notes.push_back(fmt::format(
                "path {} was retained because its complete ordered certificate graph no longer matches the journal",
                base::quote(journal.OldPathID)));
        }
    }
    for (const auto& record : journal.RetireCertificates) {
        // A key is considered only when the record names one and the camera still has it.
        const bool namedKey = !record.KeyID.empty() && keyPresent(inspection.Keys, record.KeyID);
        const onvif::Certificate* certificate = findCertificate(certificates, record.ID);
        if (!certificate) {
            // With the certificate gone, nothing ties the recorded key to it, so the key is
            // retained rather than deleted.
            if (namedKey) addUnique(plan.RetainedKeyIDs, record.KeyID);
            plan.Notes.push_back(
                fmt::format("certificate {} is absent and cannot prove its recorded key for automatic retirement",
                            base::quote(record.ID)));
        } else if (auto ok = verifyRetirementCertificate(record, *certificate); ok) {
            addUnique(plan.CertificateIDs, record.ID);
            if (namedKey) addUnique(plan.KeyIDs, record.KeyID);
        } else {
            addUnique(plan.RetainedCertificateIDs, record.ID);
            if (namedKey) addUnique(plan.RetainedKeyIDs, record.KeyID);
            plan.Notes.push_back(ok.error().text());
        }
    }
    // Keys listed for retirement but not proven by a certificate record stay unless a record
    // already scheduled them for deletion.
    for (const auto& key : journal.RetireKeys) {
        if (keyPresent(inspection.Keys, key.ID) && !contains(plan.KeyIDs, key.ID))
            addUnique(plan.RetainedKeyIDs, key.ID);
    }
    // Deletion wins over retention here, for example when two records share a key and only one
    // verifies; filterCleanupReferences later moves the key back if a certificate that stays still
    // uses it.
    std::erase_if(plan.RetainedKeyIDs, [&](const std::string& id) { return contains(plan.KeyIDs, id); });
}

// Moves IDs matching `inUse` from `from` to `to`, keeping their order.
template <class Pred>
void moveInUse(std::vector<std::string>& from, std::vector<std::string>& to, const Pred& inUse) {
    // Elements of `from` may be moved out because `from` is replaced as a whole at the end.
    std::vector<std::string> kept;
    for (auto& id : from) {
        if (inUse(id))
            addUnique(to, id);
        else
            kept.push_back(std::move(id));
    }
    from = std::move(kept);
}

void filterCleanupReferences(CleanupPlan& plan, const Inspection& inspection,
                             const std::vector<onvif::Certificate>& certificates) {
    // Assigned paths are moved to retained first, because every path left undeleted then protects
    // its certificates.
    moveInUse(plan.PathIDs, plan.RetainedPathIDs, [&](const std::string& id) {
        return contains(inspection.AssignedPathIDs, id) || contains(inspection.MediaSigningPathIDs, id);
    });
    std::set<std::string> certificatesInUse;
    for (const auto& path : inspection.Paths) {
        // Paths being deleted do not protect their certificates; all other paths, retained ones
        // included, do.
        if (!contains(plan.PathIDs, path.ID))
            certificatesInUse.insert(path.CertificateIDs.begin(), path.CertificateIDs.end());
    }
    moveInUse(plan.CertificateIDs, plan.RetainedCertificateIDs,
              [&](const std::string& id) { return certificatesInUse.contains(id); });
    std::set<std::string> keysInUse;
    // The same rule one level down: any certificate not being deleted keeps its key.
    for (const auto& certificate : certificates) {
        if (!contains(plan.CertificateIDs, certificate.ID) && !certificate.KeyID.empty())
            keysInUse.insert(certificate.KeyID);
    }
    moveInUse(plan.KeyIDs, plan.RetainedKeyIDs, [&](const std::string& id) { return keysInUse.contains(id); });
    const bool retained =
        !plan.RetainedPathIDs.empty() || !plan.RetainedCertificateIDs.empty() || !plan.RetainedKeyIDs.empty();
    // The note is added only for retirement, since an archive plan's own note already says its
    // listed objects stay untouched.
    if (retained && plan.Action == kCleanupActionRetire) {
        plan.Notes.emplace_back(
            "assigned, shared, or unprovable objects were retained; this cleanup action does not provide a manual "
            "deletion interface");
    }
}

// This checks only the type of a key that is present; one non-string item rejects the whole list.
base::Result<std::vector<std::string>> stringList(const base::Json& value, std::string_view key) {
    if (!value.is_array()) return base::fail(fmt::format("cleanup plan: {} has the wrong type", base::quote(key)));
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return base::fail(fmt::format("cleanup plan: {} must hold strings", base::quote(key)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// The Media Signing prefix extends the managed prefix, so it is tested first: an alias under
// "Orbelin Vestrel Media Signing" is unmanaged, while any other "Orbelin Vestrel" alias is
// managed.
bool managedAlias(std::string_view alias) {
    if (alias.starts_with(kMediaSigningPrefix)) return false;
    return alias.starts_with(kManagedPrefix) || alias == "Tarnwick" || alias == "Orbelin TLS bootstrap";
}

CleanupPlan cleanupPlan(const Inspection& inspection, const std::vector<cleanupKeptJournal>& kept) {
    const auto certificates = inventoryCertificates(inspection);
    // The unrestricted selection is the baseline against which the protection from kept journals
    // is measured.
    const genericSelection all = selectGeneric(inspection, certificates, {});

    CleanupPlan plan;
    plan.DeviceURL = inspection.DeviceURL;
    // With no kept journals the plan is the baseline itself, with no retained lists and no notes.
    if (kept.empty()) {
        plan.PathIDs = all.paths;
        plan.CertificateIDs = all.certificates;
        plan.KeyIDs = all.keys;
        return plan;
    }

    std::set<std::string> keptAll;
    // set::merge moves each temporary's IDs in, and IDs shared by several journals collapse to
    // one.
    for (const auto& journal : kept) keptAll.merge(keptIDs(journal.Journal));
    const genericSelection rest = selectGeneric(inspection, certificates, keptAll);
    plan.PathIDs = rest.paths;
    plan.CertificateIDs = rest.certificates;
    plan.KeyIDs = rest.keys;
    // The retained lists are exactly what the baseline would delete but the kept journals protect;
    // through the cascade, a kept certificate also keeps its key out of the plan.
    plan.RetainedPathIDs = difference(all.paths, rest.paths);
    plan.RetainedCertificateIDs = difference(all.certificates, rest.certificates);
    plan.RetainedKeyIDs = difference(all.keys, rest.keys);

    // A note for each journal that protects something the plan would otherwise delete.
    for (const auto& journal : kept) {
        // Each journal is tested alone against the baseline, so it gets a note only when it by
        // itself changes the selection; two journals protecting the same object each get one.
        const genericSelection alone = selectGeneric(inspection, certificates, keptIDs(journal.Journal));
        if (alone.paths != all.paths || alone.certificates != all.certificates || alone.keys != all.keys)
            plan.Notes.push_back(fmt::format("kept for unfinished enrollment journal {}", base::quote(journal.Path)));
    }
    return plan;
}

std::vector<cleanupKeptJournal> unfinishedEnrollmentJournals(const Inspection& inspection, std::string_view username,
                                                             const std::vector<std::string>& paths) {
    std::vector<cleanupKeptJournal> out;
    for (const auto& path : paths) {
        auto loaded = loadCleanupJournal(path);
        // Journals that cannot be read or decoded are skipped without an error, so they protect
        // nothing.
        if (!loaded) continue;
        const Journal& journal = loaded->Journal;
        auto purpose = EnrollmentJournalPurpose(journal);
        if (!purpose || *purpose != kJournalPurposeTLS) continue;
        // A journal counts only when its device URL, security URL and username match this
        // inspection and this user.
        if (journal.DeviceURL != inspection.DeviceURL || journal.SecurityURL != inspection.SecurityURL ||
            journal.Username != username)
            continue;
        if (!unfinishedTLSStage(journal.Stage)) continue;
        out.push_back({path, journal});
    }
    return out;
}

base::Result<cleanupJournal> loadCleanupJournal(std::string_view path) {
    auto bytes = safefile::ReadFile(path);
    if (!bytes) return base::wrapFail("read enrollment journal", bytes.error());
    auto journal = decodeJournal(*bytes);
    if (!journal) return base::wrapFail("decode enrollment journal", journal.error());
    cleanupJournal out;
    // The digest covers the raw file bytes rather than the decoded journal, so it identifies the
    // exact file that is later archived.
    out.Digest = base::sha256Hex(*bytes);
    out.Bytes = std::move(*bytes);
    out.Journal = std::move(*journal);
    return out;
}

std::string cleanupArchivePath(std::string_view journalPath, std::string_view digest) {
    constexpr std::string_view kJournalSuffix = ".enrollment.json";
    std::string_view stem = journalPath;
    // Example: "a/x.enrollment.json" with digest "0123456789abcdef" becomes
    // "a/x.closed-0123456789ab.json"; "a/x.json" also gives the stem "a/x".
    if (stem.ends_with(kJournalSuffix)) {
        stem.remove_suffix(kJournalSuffix.size());
    } else {
        const auto dot = stem.rfind('.');
        const auto separator = stem.find_last_of("/\\");
        // The dot must come after the last slash or backslash, so "dir.d/file" keeps its whole
        // name as the stem.
        if (dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator))
            stem = stem.substr(0, dot);
    }
    // substr takes the whole digest when it is shorter than 12 characters.
    return fmt::format("{}.closed-{}.json", stem, digest.substr(0, 12));
}

base::Result<CleanupPlan> Manager::PlanCleanup(const base::Context& ctx,
                                               const std::vector<std::string>& keepJournals) const {
    auto inspection = Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());
    // Journals for another camera or user, or not at an unfinished stage, are dropped here and so
    // protect nothing.
    const auto kept = unfinishedEnrollmentJournals(*inspection, m_options.Username, keepJournals);
    return cleanupPlan(*inspection, kept);
}

base::Result<CleanupPlan> journalCleanupPlan(const Inspection& inspection, const cleanupJournal& loaded,
                                             std::string_view journalPath) {
    const Journal& journal = loaded.Journal;
    // If the Media Signing assignment cannot be resolved into its paths, the whole plan fails
    // before anything is chosen.
    auto assignment = mediaSigningAssignmentIDs(inspection.MediaSigningPathIDs);
    if (!assignment) return base::fail(assignment.error());

    const auto certificates = inventoryCertificates(inspection);
    CleanupPlan plan;
    plan.DeviceURL = inspection.DeviceURL;
    plan.JournalPath = std::string(journalPath);
    plan.JournalSHA256 = loaded.Digest;
    plan.ArchivePath = cleanupArchivePath(journalPath, loaded.Digest);
    // Archive is the default; only fully matching evidence upgrades the action to retire.
    plan.Action = std::string(kCleanupActionArchive);

    // Retirement needs a verified Media Signing journal whose old path differs from its new one
    // and whose new path is the user path currently assigned.
    const bool eligible = journal.Version == kJournalVersionMediaSigning && journal.Stage == kStageVerified &&
                          !journal.OldPathID.empty() && journal.OldPathID != journal.NewPathID &&
                          assignment->userPathID == journal.NewPathID;
    if (!eligible) {
        retainJournalObjects(plan, journal, inspection, certificates);
        plan.Notes.emplace_back(
            "automatic Media Signing retirement requires a verified version 4 replacement with exact certificate "
            "evidence; this action only archives the journal and leaves listed camera objects unchanged");
    } else {
        auto factory = mediaSigningPathEvidence(assignment->factoryPathID, inspection.Paths, certificates);
        auto recorded = verifyRecordedPath(journal.NewPathID, journal.CertificateIDs, journal.StagedCertificates,
                                           inspection.Paths, certificates);
        // The factory path must still be the recorded one and hash to the recorded digest;
        // otherwise nothing is retired.
        if (assignment->factoryPathID != journal.FactoryPathID || !factory ||
            factory->Digest != journal.FactoryPathDigest) {
            retainJournalObjects(plan, journal, inspection, certificates);
            plan.Notes.emplace_back("the factory Media Signing identity no longer matches this journal");
        } else if (!recorded) {
            retainJournalObjects(plan, journal, inspection, certificates);
            plan.Notes.push_back(fmt::format(
                "the assigned replacement path cannot be matched to the journal's exact certificate evidence: {}",
                recorded.error().text()));
        } else {
            plan.Action = std::string(kCleanupActionRetire);
            planVerifiedRetirement(plan, journal, inspection, certificates);
        }
    }
    // Runs for both actions, so retirement candidates still used by an assignment or by a
    // surviving path or certificate move to the retained lists.
    filterCleanupReferences(plan, inspection, certificates);
    // Sorted last so the output is stable whatever order the steps above added IDs in.
    for (auto* list : {&plan.PathIDs, &plan.CertificateIDs, &plan.KeyIDs, &plan.RetainedPathIDs,
                       &plan.RetainedCertificateIDs, &plan.RetainedKeyIDs})
        std::ranges::sort(*list);
    return plan;
}

base::Result<CleanupPlan> Manager::PlanCleanupForJournal(const base::Context& ctx, std::string_view journalPath) const {
    auto loaded = loadCleanupJournal(journalPath);
    if (!loaded) return base::fail(loaded.error());
    const Journal& journal = loaded->Journal;
    auto purpose = EnrollmentJournalPurpose(journal);
    if (!purpose) return base::fail(purpose.error());
    if (*purpose != kJournalPurposeMediaSigning)
        return base::fail("cleanup journal is not for Media Signing enrollment");

    auto inspection = Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());
    // A journal from another endpoint or user is refused outright here, whereas PlanCleanup skips
    // such journals.
    if (inspection->DeviceURL != journal.DeviceURL || inspection->SecurityURL != journal.SecurityURL ||
        m_options.Username != journal.Username)
        return base::fail("cleanup journal belongs to a different camera endpoint or username");
    // A camera without Media Signing gets no plan, even for a journal that matches it.
    if (!inspection->Capabilities.MediaSigning.Supported) return base::fail("camera does not advertise Media Signing");
    return journalCleanupPlan(*inspection, *loaded, journalPath);
}

base::Json toJson(const CleanupPlan& plan) {
    base::JsonObject o;
    // The four main keys are always written, with empty lists as [], as decodeCleanupPlans
    // requires; the remaining keys are dropped when empty.
    o.set("device_url", plan.DeviceURL)
        .setList("path_ids", plan.PathIDs, base::EmptyList::Array)
        .setList("certificate_ids", plan.CertificateIDs, base::EmptyList::Array)
        .setList("key_ids", plan.KeyIDs, base::EmptyList::Array)
        .setList("retained_path_ids", plan.RetainedPathIDs, base::EmptyList::Omit)
        .setList("retained_certificate_ids", plan.RetainedCertificateIDs, base::EmptyList::Omit)
        .setList("retained_key_ids", plan.RetainedKeyIDs, base::EmptyList::Omit)
        .setList("notes", plan.Notes, base::EmptyList::Omit)
        .setOmitEmpty("journal_path", plan.JournalPath)
        .setOmitEmpty("journal_sha256", plan.JournalSHA256)
        .setOmitEmpty("archive_path", plan.ArchivePath)
        .setOmitEmpty("action", plan.Action);
    return o.build();
}

std::string encodeCleanupPlans(const std::vector<CleanupPlan>& plans) {
    base::Json array = base::Json::array();
    for (const auto& plan : plans) array.push_back(toJson(plan));
    // The encoded array is followed by a single trailing newline.
    return base::encodeJson(array) + "\n";
}

base::Result<std::vector<CleanupPlan>> decodeCleanupPlans(std::string_view bytes) {
    const auto json = base::Json::parse(bytes, nullptr, false);
    if (json.is_discarded()) return base::fail("cleanup plan file is not valid JSON");
    if (!json.is_array()) return base::fail("cleanup plan file is not a JSON array of plans");
    std::vector<CleanupPlan> out;
    for (const auto& entry : json) {
        // Any entry that is not an object fails the whole file; no partial list of plans is
        // returned.
        if (!entry.is_object()) return base::fail("cleanup plan file is not a JSON array of plans");
        CleanupPlan plan;
        // Records which keys appeared, for the required-key check after the loop.
        std::set<std::string> seen;
        for (const auto& [key, value] : entry.items()) {
            std::vector<std::string>* list = nullptr;
            std::string* text = nullptr;
            if (key == "device_url")
                text = &plan.DeviceURL;
            else if (key == "path_ids")
                list = &plan.PathIDs;
            else if (key == "certificate_ids")
                list = &plan.CertificateIDs;
            else if (key == "key_ids")
                list = &plan.KeyIDs;
            else if (key == "retained_path_ids")
                list = &plan.RetainedPathIDs;
            else if (key == "retained_certificate_ids")
                list = &plan.RetainedCertificateIDs;
            else if (key == "retained_key_ids")
                list = &plan.RetainedKeyIDs;
            else if (key == "notes")
                list = &plan.Notes;
            else if (key == "journal_path")
                text = &plan.JournalPath;
            else if (key == "journal_sha256")
                text = &plan.JournalSHA256;
            else if (key == "archive_path")
                text = &plan.ArchivePath;
            else if (key == "action")
                text = &plan.Action;
            else
                return base::fail(fmt::format("cleanup plan: unknown key {}", base::quote(key)));
            // List keys go through stringList and text keys must be JSON strings; any wrong type
            // stops decoding.
            if (list) {
                auto items = stringList(value, key);
                if (!items) return base::fail(items.error());
                *list = std::move(*items);
            } else {
                if (!value.is_string())
                    return base::fail(fmt::format("cleanup plan: {} has the wrong type", base::quote(key)));
                *text = value.get<std::string>();
            }
            seen.insert(key);
        }
        // Only these four keys are required; the journal fields and retained lists may be absent,
        // since toJson omits them when empty.
        for (std::string_view required : {"device_url", "path_ids", "certificate_ids", "key_ids"}) {
            if (!seen.contains(std::string(required)))
                return base::fail(fmt::format("cleanup plan: {} is missing", base::quote(required)));
        }
        out.push_back(std::move(plan));
    }
    return out;
}

// The counts are always stated, even when zero; each retained list appears only when non-empty,
// followed by the notes in plan order.
std::string cleanupDescription(const CleanupPlan& plan) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Automatic deletion candidates: {} path(s), {} certificate(s), and {} key(s).",
                                plan.PathIDs.size(), plan.CertificateIDs.size(), plan.KeyIDs.size()));
    if (!plan.RetainedPathIDs.empty())
        lines.push_back(fmt::format("Retained path IDs: {}.", fmt::join(plan.RetainedPathIDs, ", ")));
    if (!plan.RetainedCertificateIDs.empty())
        lines.push_back(fmt::format("Retained certificate IDs: {}.", fmt::join(plan.RetainedCertificateIDs, ", ")));
    if (!plan.RetainedKeyIDs.empty())
        lines.push_back(fmt::format("Retained key IDs: {}.", fmt::join(plan.RetainedKeyIDs, ", ")));
    lines.insert(lines.end(), plan.Notes.begin(), plan.Notes.end());
    // Journal lines appear only for journal plans and give the action and the archive destination.
    if (!plan.JournalPath.empty()) {
        lines.push_back(fmt::format("Journal action: {}", plan.Action));
        lines.push_back(fmt::format("After successful cleanup, recovery evidence moves to {}.", plan.ArchivePath));
    }
    // Lines are joined with newlines and there is no trailing newline.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace workflow
