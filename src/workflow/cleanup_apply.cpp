// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "onvif/endpoint.h"
#include "safefile/platform.h"
#include "safefile/safefile.h"
#include "workflow/cleanup.h"
#include "workflow/manager.h"

namespace workflow {

namespace {

// Renders an absent error as "<nil>", so each failure message below always shows both the delete's
// outcome and the read-back's outcome, even when only one of them failed.
std::string errorText(const std::optional<base::Error>& err) {
    return err ? err->text() : std::string("<nil>");
}

// Turns a Result into an optional error: empty on success, the error otherwise. Only errorText
// consumes it.
template <class T>
std::optional<base::Error> errorOf(const base::Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// Whether a read-back no longer lists `id`; a failed read-back never counts as gone.
template <class T>
bool goneAfter(const base::Result<std::vector<T>>& listed, std::string_view id) {
    // Matching is on T::ID, so one helper serves paths, certificates and keys. A successful
    // listing that is empty counts as gone.
    return listed && std::ranges::find(*listed, id, &T::ID) == listed->end();
}

// The refusals ArchivePrivate would give after the deletions, checked before the first one: once
// objects are gone, a journal that cannot be archived could be applied again.
base::Result<void> checkArchivable(std::string_view journalPath, std::string_view archivePath) {
    safefile::Platform& platform = safefile::systemPlatform();
    const std::string source(journalPath), destination(archivePath);
    auto type = platform.inspect(source);
    if (!type)
        return base::wrapFail("archive enrollment journal", base::Error::wrap("inspect private source", type.error()));
    // Only a regular file is accepted as the source; any other type reported by inspect fails
    // before anything is deleted.
    if (*type != safefile::FileType::Regular) {
        return base::wrapFail("archive enrollment journal",
                              base::Error(fmt::format("private source {} is not a regular file", base::quote(source))));
    }
    // Any existing destination refuses. Only a NotFound error lets the check pass; any other
    // inspection error is reported as it is.
    if (auto existing = platform.inspect(destination); existing) {
        return base::wrapFail("archive enrollment journal",
                              base::Error(fmt::format("refusing to replace existing file {}", base::quote(destination)),
                                          base::ErrorKind::AlreadyExists));
    } else if (!existing.error().is(base::ErrorKind::NotFound)) {
        return base::wrapFail("archive enrollment journal",
                              base::Error::wrap("inspect private archive", existing.error()));
    }
    return {};
}

// Everything a journal plan is reviewed by; DeviceURL and JournalPath were checked already.
bool sameJournalPlan(const CleanupPlan& a, const CleanupPlan& b) {
    // Compared field by field. Notes are included, so a note whose text or order differs marks the
    // preview as stale just as a changed ID list would.
    return a.JournalSHA256 == b.JournalSHA256 && a.Action == b.Action && a.ArchivePath == b.ArchivePath &&
           a.PathIDs == b.PathIDs && a.CertificateIDs == b.CertificateIDs && a.KeyIDs == b.KeyIDs &&
           a.RetainedPathIDs == b.RetainedPathIDs && a.RetainedCertificateIDs == b.RetainedCertificateIDs &&
           a.RetainedKeyIDs == b.RetainedKeyIDs && a.Notes == b.Notes;
}

// A journal plan is revalidated by rebuilding the whole plan from the journal path and requiring
// it to match the reviewed one, not by a subset check. The archive is then checked, the objects
// are deleted, and the journal is archived, with its digest rechecked against the planned bytes.
base::Result<void> applyJournalCleanup(const base::Context& ctx, const Manager& manager, const CleanupPlan& plan) {
    auto fresh = manager.PlanCleanupForJournal(ctx, plan.JournalPath);
    if (!fresh) return base::fail(fresh.error());
    if (!sameJournalPlan(*fresh, plan))
        return base::fail("journal cleanup preview is stale; refresh it before deleting objects");
    // This must come before any deletion. If objects were gone and the journal could not be
    // archived, the same journal could be applied again.
    if (auto ok = checkArchivable(plan.JournalPath, plan.ArchivePath); !ok) return ok;

    auto conn = manager.connect(ctx);
    if (!conn) return base::fail(conn.error());
    // When a deletion fails the journal is not archived, so the plan can be refreshed and applied
    // again.
    if (auto ok = deleteCleanupObjects(ctx, manager, conn->security, plan); !ok) return ok;
    return archiveCleanupJournal(plan.JournalPath, plan.ArchivePath, plan.JournalSHA256);
}

}  // namespace

// Each reviewed ID is searched for linearly, and an empty reviewed list always passes. Example:
// reviewed {"a","c"} against deletable {"a","b"} fails, naming "c".
base::Result<void> ensureSubset(std::string_view kind, const std::vector<std::string>& reviewed,
                                const std::vector<std::string>& deletable) {
    for (const auto& id : reviewed) {
        if (std::ranges::find(deletable, id) == deletable.end())
            return base::fail(fmt::format("{} {} is no longer safe to delete; refresh the cleanup preview", kind, id));
    }
    return {};
}

base::Result<void> deleteCleanupObjects(const base::Context& ctx, const Manager& manager,
                                        const onvif::SecurityClient& security, const CleanupPlan& plan) {
    // A delete's own result never decides success; the read-back does. A delete that reported an
    // error but removed the object passes, and one that reported success while the object is still
    // listed fails.
    for (const auto& id : plan.PathIDs) {
        manager.progress("Deleting unused certification path " + id + "...");
        const auto deleted = security.DeletePath(ctx, id);
        const auto listed = security.GetPaths(ctx);
        if (!goneAfter(listed, id)) {
            return base::fail(fmt::format("delete certification path {}: {}; inventory readback: {}", id,
                                          errorText(errorOf(deleted)), errorText(errorOf(listed))));
        }
    }
    for (const auto& id : plan.CertificateIDs) {
        manager.progress("Deleting unused certificate " + id + "...");
        const auto deleted = security.DeleteCertificate(ctx, id);
        const auto listed = security.GetCertificates(ctx);
        if (!goneAfter(listed, id)) {
            return base::fail(fmt::format("delete certificate {}: {}; inventory readback: {}", id,
                                          errorText(errorOf(deleted)), errorText(errorOf(listed))));
        }
    }
    for (const auto& id : plan.KeyIDs) {
        // A failed pre-read aborts here, unlike a failed read-back after a delete, which is
        // reported together with the delete's error.
        const auto before = security.GetKeys(ctx);
        if (!before) return base::wrapFail(fmt::format("read key inventory before deleting {}", id), before.error());
        // Some cameras take a key away with its last certificate.
        if (goneAfter(before, id)) continue;
        manager.progress("Deleting unused key " + id + "...");
        const auto deleted = security.DeleteKey(ctx, id);
        const auto listed = security.GetKeys(ctx);
        if (!goneAfter(listed, id)) {
            return base::fail(fmt::format("delete key {}: {}; inventory readback: {}", id, errorText(errorOf(deleted)),
                                          errorText(errorOf(listed))));
        }
    }
    return {};
}

base::Result<void> archiveCleanupJournal(std::string_view journalPath, std::string_view archivePath,
                                         std::string_view digest) {
    auto bytes = safefile::ReadFile(journalPath);
    if (!bytes) return base::wrapFail("read cleanup journal before archive", bytes.error());
    if (base::sha256Hex(*bytes) != digest) return base::fail("cleanup journal changed before archive");
    if (auto ok = safefile::ArchivePrivate(journalPath, archivePath, *bytes); !ok)
        return base::wrapFail("archive enrollment journal", ok.error());
    return {};
}

// Both sides are in canonical form, because ParseDeviceURL(...).toString() produces the form the
// plan stored. This check runs before the Empty test, so even an empty plan made for another
// camera is refused.
base::Result<void> Manager::ApplyCleanup(const base::Context& ctx, const CleanupPlan& plan) const {
    auto device = onvif::ParseDeviceURL(m_options.DeviceURL);
    if (!device) return base::fail(device.error());
    if (device->toString() != plan.DeviceURL)
        return base::fail(fmt::format("cleanup plan was made for {}; refresh the cleanup preview", plan.DeviceURL));
    // An empty plan succeeds without contacting the camera.
    if (plan.Empty()) return {};
    if (!plan.JournalPath.empty()) return applyJournalCleanup(ctx, *this, plan);

    auto inspection = Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());
    // A generic plan is rebuilt from a fresh inspection, and the reviewed IDs only need to be a
    // subset of the fresh deletable lists. Objects that became deletable after review are not
    // added.
    const CleanupPlan fresh = cleanupPlan(*inspection);
    if (auto ok = ensureSubset("path", plan.PathIDs, fresh.PathIDs); !ok) return ok;
    if (auto ok = ensureSubset("certificate", plan.CertificateIDs, fresh.CertificateIDs); !ok) return ok;
    if (auto ok = ensureSubset("key", plan.KeyIDs, fresh.KeyIDs); !ok) return ok;
    // The connection opens only after every ensureSubset check has passed, so a stale plan never
    // reaches a delete.
    auto conn = connect(ctx);
    if (!conn) return base::fail(conn.error());
    return deleteCleanupObjects(ctx, *this, conn->security, plan);
}

}  // namespace workflow
