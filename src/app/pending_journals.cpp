// SPDX-License-Identifier: Apache-2.0
#include "app/pending_journals.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include "app/app_paths.h"
#include "base/bytes.h"
#include "base/text.h"
#include "safefile/safefile.h"
#include "workflow/enrollment.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// Only file names ending exactly in this suffix are taken by journalFilesIn, so
// "a.enrollment.json.bak" is not listed.
constexpr std::string_view kJournalSuffix = ".enrollment.json";

QString preferenceKey() {
    return QString::fromUtf8(kPendingJournalsPreference.data(),
                             static_cast<qsizetype>(kPendingJournalsPreference.size()));
}

// Trims the text and returns nothing for blank input; a relative path is joined to workingDir (or
// the process's working folder when that is empty) and normalized lexically without touching the
// disk, so workingDir "/home/op" and " jobs/../a.enrollment.json " give
// "/home/op/a.enrollment.json".
std::optional<std::string> absoluteJournalPath(const JournalPlaces& places, std::string_view text) {
    const std::string trimmed(base::trimSpace(text));
    if (trimmed.empty()) return std::nullopt;
    fs::path path(trimmed);
    if (path.is_relative()) {
        std::error_code ec;
        fs::path base = places.workingDir.empty() ? fs::current_path(ec) : fs::path(places.workingDir);
        // A failed current_path leaves nothing to resolve against, so the entry is dropped rather
        // than kept relative.
        if (ec || base.empty()) return std::nullopt;
        if (base.is_relative()) base = fs::absolute(base, ec);
        if (ec) return std::nullopt;
        path = base / path;
    }
    path = path.lexically_normal();
    // Normalizing "/srv/." yields "/srv/", which has no file name; taking the parent gives "/srv",
    // so a folder written with or without a trailing separator compares equal.
    if (!path.has_filename()) path = path.parent_path();
    return path.string();
}

// The journal files of one folder, in lexical order; none when the folder cannot be read.
std::vector<std::string> journalFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // The error code ends the walk on the first failure instead of throwing; files found before it
    // are kept.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(kJournalSuffix)) files.push_back(it->path().string());
    }
    std::ranges::sort(files);
    return files;
}

std::vector<std::string> storedEntries(const PendingJournalStore& store) {
    const QSettings settings(store.settingsFile, store.settingsFormat);
    // Missing or malformed JSON gives a non-array document, which yields an empty list; non-string
    // elements are skipped.
    const QJsonDocument doc = QJsonDocument::fromJson(settings.value(preferenceKey()).toString().toUtf8());
    std::vector<std::string> entries;
    if (!doc.isArray()) return entries;
    for (const QJsonValue& entry : doc.array())
        if (entry.isString()) entries.push_back(entry.toString().toStdString());
    return entries;
}

void storeEntries(const PendingJournalStore& store, const std::vector<std::string>& entries) {
    QJsonArray array;
    for (const auto& entry : entries) array.append(QString::fromStdString(entry));
    QSettings settings(store.settingsFile, store.settingsFormat);
    settings.setValue(preferenceKey(), QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
    // sync writes the list out while the caller still holds the mutex, so the next call, which
    // opens the store anew from its file, reads it.
    settings.sync();
}

// pendingJournalPaths without the lock.
std::vector<std::string> candidates(const PendingJournalStore& store) {
    const JournalPlaces& places = store.places;
    // Stored entries come first, so their position wins when the same path is also found by a
    // folder scan.
    std::vector<std::string> raw = storedEntries(store);
    if (!places.dataDir.empty()) std::ranges::move(journalFilesIn(places.dataDir), std::back_inserter(raw));
    if (auto working = absoluteJournalPath(places, "."))
        std::ranges::move(journalFilesIn(*working), std::back_inserter(raw));
    raw.push_back(places.defaultPath);
    raw.emplace_back(kJournalFileName);

    std::vector<std::string> paths;
    for (const auto& candidate : raw) {
        auto path = absoluteJournalPath(places, candidate);
        // Entries that cannot be made absolute are dropped; the linear find keeps only the first
        // occurrence of each path.
        if (path && std::ranges::find(paths, *path) == paths.end()) paths.push_back(std::move(*path));
    }
    return paths;
}

}  // namespace

JournalPlaces currentJournalPlaces() {
    JournalPlaces places;
    // workingDir stays empty so relative paths follow the process's working folder at the time of
    // each call.
    places.dataDir = applicationDataDir();
    places.defaultPath = defaultJournalPath(places.dataDir);
    return places;
}

std::vector<std::string> pendingJournalPaths(const PendingJournalStore& store) {
    std::lock_guard lock(*store.mu);
    return candidates(store);
}

void rememberPendingJournal(const PendingJournalStore& store, std::string_view path) {
    const auto absolute = absoluteJournalPath(store.places, path);
    if (!absolute) return;
    std::lock_guard lock(*store.mu);
    auto paths = candidates(store);
    if (std::ranges::find(paths, *absolute) == paths.end()) paths.push_back(*absolute);
    // The whole candidate list is stored, so journals found by the folder scans become stored
    // entries too.
    storeEntries(store, paths);
}

void forgetPendingJournal(const PendingJournalStore& store, std::string_view path) {
    const auto absolute = absoluteJournalPath(store.places, path);
    if (!absolute) return;
    std::lock_guard lock(*store.mu);
    auto paths = candidates(store);
    // Removes the path if listed; the scanned files still in the list are stored along with the
    // rest.
    std::erase(paths, *absolute);
    storeEntries(store, paths);
}

base::Result<void> keepPreparedRequest(const PendingJournalStore& store, const std::string& journal,
                                       const std::string& csr,
                                       const base::Result<workflow::EnrollmentPreparation>& prepared) {
    if (!prepared) {
        // A failed preparation is listed only when the error says the journal was retained;
        // otherwise nothing is recorded.
        if (workflow::enrollmentJournalRetained(prepared.error())) rememberPendingJournal(store, journal);
        return base::fail(prepared.error());
    }
    // Listed before the CSR is written, so a failed write still leaves the journal offered at the
    // next start.
    rememberPendingJournal(store, journal);
    if (auto written = safefile::WritePublic(csr, base::asBytes(prepared->CSRPEM)); !written)
        return base::fail(base::Error::withCause("write CSR: " + written.error().text() + "; journal " +
                                                     base::quote(journal) +
                                                     " retains the public request and camera key ID for inspection",
                                                 written.error()));
    return {};
}

}  // namespace app
