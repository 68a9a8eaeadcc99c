// SPDX-License-Identifier: Apache-2.0
// The list of enrollment journals the desktop offers again at start: the ones enrollments remember
// in the preference store, and the journal files lying where journals are usually kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QSettings>
#include <QString>

#include "base/error.h"
#include "workflow/manager.h"

namespace app {

inline constexpr std::string_view kPendingJournalsPreference = "pending-enrollment-journals-v1";

// Where journals are looked for.
struct JournalPlaces {
    std::string dataDir;      // the application data folder; empty when unknown
    std::string workingDir;   // relative paths are taken from here; empty: the process's working folder
    std::string defaultPath;  // the proposed journal path of the enrollment tab
};

// The places of this process: applicationDataDir(), the working folder, defaultJournalPath().
[[nodiscard]] JournalPlaces currentJournalPlaces();

// The preference store the list is kept in, and the places searched.
struct PendingJournalStore {
    // Note: a QSettings object may only be used on the thread it lives on (it posts its own syncs),
    // so each call opens the store anew from its file on the calling thread.
    QString settingsFile;
    QSettings::Format settingsFormat = QSettings::NativeFormat;
    // Held across each read-modify-write of the list; shared by every copy of the store.
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    JournalPlaces places;
};

// The stored entries, then the "*.enrollment.json" files of the data folder and of the working
// folder (each in lexical order), the default journal path and "camera.enrollment.json"; each made
// absolute, the first occurrence of a path kept. An unreadable preference counts as empty. Any thread.
[[nodiscard]] std::vector<std::string> pendingJournalPaths(const PendingJournalStore& store);
// Stores the candidate list with `path` (made absolute) appended unless listed. Never fails.
void rememberPendingJournal(const PendingJournalStore& store, std::string_view path);
// Stores the candidate list without `path` (made absolute). A journal still lying in a searched
// folder is found again by the next pendingJournalPaths. Never fails.
void forgetPendingJournal(const PendingJournalStore& store, std::string_view path);

// After a request was prepared under `journal`: lists the journal for the next start (a failed one
// too when the camera may hold the key it names) and writes the request to `csr`. Any thread.
[[nodiscard]] base::Result<void> keepPreparedRequest(const PendingJournalStore& store, const std::string& journal,
                                                     const std::string& csr,
                                                     const base::Result<workflow::EnrollmentPreparation>& prepared);

}  // namespace app
