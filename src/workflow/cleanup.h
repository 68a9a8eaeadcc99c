// SPDX-License-Identifier: Apache-2.0
// Cleanup: deletes only what this application can prove it may delete. Planning reads the camera and
// lists what would go and what stays; applying revalidates against a fresh reading, deletes paths,
// certificates, then keys (each confirmed by reading the inventory back) and archives a finished
// Media Signing journal so it cannot be applied twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "onvif/security.h"
#include "workflow/inspection.h"
#include "workflow/journal.h"

namespace workflow {

class Manager;

inline constexpr std::string_view kCleanupActionRetire = "retire-previous-media-signing-identity";
inline constexpr std::string_view kCleanupActionArchive = "archive-media-signing-journal-with-manual-items";

// What a reviewed cleanup would do. Every ID list is in ascending byte order; Notes keep the order
// in which they were made. The same value is the desktop's stored preview and the command line's
// plan file entry.
struct CleanupPlan {
    // The canonical device URL the plan was read from; ApplyCleanup refuses any other camera.
    std::string DeviceURL;
    std::vector<std::string> PathIDs;
    std::vector<std::string> CertificateIDs;
    std::vector<std::string> KeyIDs;
    std::vector<std::string> RetainedPathIDs;
    std::vector<std::string> RetainedCertificateIDs;
    std::vector<std::string> RetainedKeyIDs;
    std::vector<std::string> Notes;
    std::string JournalPath;    // set only in a journal plan
    std::string JournalSHA256;  // the journal file's bytes when planned, 64 lower-case hex digits
    std::string ArchivePath;
    std::string Action;  // kCleanupAction*; empty in a generic plan

    // Nothing to delete and no journal to archive.
    [[nodiscard]] bool Empty() const {
        return PathIDs.empty() && CertificateIDs.empty() && KeyIDs.empty() && JournalPath.empty();
    }

    friend bool operator==(const CleanupPlan&, const CleanupPlan&) = default;
};

// "device_url", "path_ids", "certificate_ids", "key_ids" (always, [] when empty), then the retained
// lists, "notes", "journal_path", "journal_sha256", "archive_path" and "action", each left out when
// empty.
[[nodiscard]] base::Json toJson(const CleanupPlan& plan);
// The plan file: a JSON array of plans, indented, with a final line feed.
[[nodiscard]] std::string encodeCleanupPlans(const std::vector<CleanupPlan>& plans);
// Reads a plan file. Refuses anything but an array of objects, unknown keys, wrong types and a
// missing "device_url", "path_ids", "certificate_ids" or "key_ids". Nothing is checked against a
// camera here; ApplyCleanup revalidates.
[[nodiscard]] base::Result<std::vector<CleanupPlan>> decodeCleanupPlans(std::string_view bytes);

// The text shown for a plan (desktop preview and confirmation, command line), lines joined by "\n".
[[nodiscard]] std::string cleanupDescription(const CleanupPlan& plan);

// ---- planning steps, exposed for the tests ----

// Made by this application or a sibling tool, and not of the Media Signing family.
[[nodiscard]] bool managedAlias(std::string_view alias);

// An unfinished TLS enrollment whose objects the generic plan must leave alone.
struct cleanupKeptJournal {
    std::string Path;
    workflow::Journal Journal;
};

// The generic selection over an inspection. Objects of `kept` journals count as unmanaged (what
// they reference stays too); whatever that keeps from deletion is listed as retained with a note.
[[nodiscard]] CleanupPlan cleanupPlan(const Inspection& inspection, const std::vector<cleanupKeptJournal>& kept = {});

// Of the journal files given, the TLS enrollments of this endpoint and username that are past the
// key's creation and not yet verified. Files that cannot be read or validated are skipped.
[[nodiscard]] std::vector<cleanupKeptJournal> unfinishedEnrollmentJournals(const Inspection& inspection,
                                                                           std::string_view username,
                                                                           const std::vector<std::string>& paths);

struct cleanupJournal {
    base::Bytes Bytes;
    std::string Digest;  // SHA-256 of Bytes, 64 lower-case hex digits
    workflow::Journal Journal;
};
[[nodiscard]] base::Result<cleanupJournal> loadCleanupJournal(std::string_view path);

// The journal plan over a fresh inspection of the journal's own camera and username.
[[nodiscard]] base::Result<CleanupPlan> journalCleanupPlan(const Inspection& inspection, const cleanupJournal& journal,
                                                           std::string_view journalPath);

// "camera.enrollment.json" → "camera.closed-<12 digits>.json"; otherwise the extension is replaced.
[[nodiscard]] std::string cleanupArchivePath(std::string_view journalPath, std::string_view digest);

// ---- application steps, exposed for the tests ----

// Fails at the first reviewed ID that is not among the currently deletable ones.
[[nodiscard]] base::Result<void> ensureSubset(std::string_view kind, const std::vector<std::string>& reviewed,
                                              const std::vector<std::string>& deletable);

// Deletes the plan's paths, certificates and keys in that order, each confirmed by a read-back.
// Stops at the first failure; what was deleted before it stays deleted.
[[nodiscard]] base::Result<void> deleteCleanupObjects(const base::Context& ctx, const Manager& manager,
                                                      const onvif::SecurityClient& security, const CleanupPlan& plan);

// Moves the journal to its archive name while it still holds exactly the planned bytes.
[[nodiscard]] base::Result<void> archiveCleanupJournal(std::string_view journalPath, std::string_view archivePath,
                                                       std::string_view digest);

}  // namespace workflow
