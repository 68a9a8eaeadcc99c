// SPDX-License-Identifier: Apache-2.0
// What the desktop's tab tests share: a simulated camera typed into the window, pressing a button
// and waiting for its result, a throwaway openssl CA and desktops with journal folders of their own.
#pragma once

#include <memory>
#include <string>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "app/pending_journals.h"
#include "base/bytes.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"

class QComboBox;
class QPushButton;

namespace apptest {

// Starts the camera or stops the test program.
[[nodiscard]] std::unique_ptr<camsim::Camera> startCamera(camsim::Scenario scenario);

// Types the camera's address and credentials into the connection fields.
void typeConnection(app::desktop& d, const camsim::Camera& camera);

// Clicks the button, waits for the operation's result and returns the status line.
QString press(app::desktop& d, QPushButton* button);

[[nodiscard]] QStringList items(const QComboBox* select);

// A desktop over the harness's preferences, vault and prompter whose journal search stays in `places`.
[[nodiscard]] std::unique_ptr<app::desktop> makeDesktop(Harness& h, app::JournalPlaces places);

// The folders "data", "work" and "journals" of the harness, made if missing, as journal places.
[[nodiscard]] app::JournalPlaces journalFolders(const Harness& h);

// The raw pending-journal preference entries, as the next start reads them.
[[nodiscard]] QStringList storedPending(const Harness& h);

// What a run may change in the keystore: object IDs and TLS server assignments.
[[nodiscard]] std::string keystoreSummary(const camsim::Camera& camera);

// Factory "fp" and user "up" assigned; the camera can make and sign for its own signing keys and
// has one signed H264 encoder.
[[nodiscard]] camsim::Scenario signingScenario();

[[nodiscard]] std::string slurp(const std::string& path);

// Runs the openssl command in `dir`; its output is shown only when it fails.
void openssl(const QString& dir, const QStringList& args);

// A throwaway root CA, as an operator's CA would be. `x509 -req` keeps the request's subject bytes
// and copies its extensions, as a TLS or signing leaf needs.
struct TestCA {
    QTemporaryDir dir;

    explicit TestCA(const std::string& commonName);
    // Signs the request file and writes the leaf-first bundle (leaf, root) beside it; returns its path.
    std::string issue(const std::string& csrPath);
    // The DER of the last issued leaf.
    base::Bytes leafDER();
};

}  // namespace apptest
