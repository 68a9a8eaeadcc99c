// SPDX-License-Identifier: Apache-2.0
#include "app/app_fixture.h"

#include <fstream>
#include <iterator>
#include <utility>

#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "trust/certificate.h"
#include "workflow/camera_fixture.h"

namespace apptest {

std::unique_ptr<camsim::Camera> startCamera(camsim::Scenario scenario) {
    auto camera = camsim::Camera::start(std::move(scenario));
    if (!camera) qFatal("start camera: %s", camera.error().text().c_str());
    return std::move(*camera);
}

// Fills only the desktop's URL, user and password fields from the simulated camera; no button is
// pressed, so callers follow with press.
void typeConnection(app::desktop& d, const camsim::Camera& camera) {
    d.deviceURL->setText(QString::fromStdString(camera.deviceUrl()));
    d.username->setText(QString::fromStdString(camera.username()));
    d.password->setText(QString::fromStdString(camera.password()));
}

// Clicks the button, then blocks until the running operation finishes, for up to 120000 ms (two
// minutes); a timeout aborts the whole test run, so the returned status label text is always the
// final one for that operation.
QString press(app::desktop& d, QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    if (!waitForOperation(d, 120000)) qFatal("no result within two minutes");
    return d.status->text();
}

// Gathers every item label in index order, so tests can compare a combo box's contents as a plain
// list.
QStringList items(const QComboBox* select) {
    QStringList labels;
    for (int i = 0; i < select->count(); ++i) labels << select->itemText(i);
    return labels;
}

// Settings live in the harness's INI file, the same file storedPending reads back, so tests can
// check what the desktop persisted.
std::unique_ptr<app::desktop> makeDesktop(Harness& h, app::JournalPlaces places) {
    app::desktop::Dependencies deps;
    deps.settings = std::make_shared<QSettings>(h.settingsFile(), QSettings::IniFormat);
    deps.vault = h.vault->functions();
    deps.prompter = h.prompter;
    deps.journalPlaces = std::move(places);
    return std::make_unique<app::desktop>(qApp, std::move(deps));
}

// mkpath also succeeds when a folder already exists, so calling this twice on one harness is
// harmless; the default journal path lies inside the data folder.
app::JournalPlaces journalFolders(const Harness& h) {
    for (const char* folder : {"data", "work", "journals"}) QDir(h.dir.path()).mkpath(folder);
    app::JournalPlaces places;
    places.dataDir = h.dir.filePath("data").toStdString();
    places.workingDir = h.dir.filePath("work").toStdString();
    places.defaultPath = h.dir.filePath("data/camera.enrollment.json").toStdString();
    return places;
}

// The preference holds a JSON array as text; a missing or unparsable value yields an empty list,
// and any non-string entry becomes an empty string.
QStringList storedPending(const Harness& h) {
    const QSettings settings(h.settingsFile(), QSettings::IniFormat);
    const auto value = settings.value(QString::fromStdString(std::string(app::kPendingJournalsPreference)));
    QStringList entries;
    for (const auto& entry : QJsonDocument::fromJson(value.toString().toUtf8()).array()) entries << entry.toString();
    return entries;
}

// Flattens the camera's keystore into one comparable string, keys first, then certificates, paths
// and TLS server assignments; for example, key "k1" and path "p1" give "key k1;path p1;".
std::string keystoreSummary(const camsim::Camera& camera) {
    const auto state = camera.state();
    std::string s;
    for (const auto& k : state.keys) s += "key " + k.id + ";";
    for (const auto& c : state.certificates) s += "cert " + c.id + ";";
    for (const auto& p : state.paths) s += "path " + p.id + ";";
    for (const auto& a : state.tlsServerAssignments) s += "assigned " + a + ";";
    return s;
}

// Two signing identities are added, with both their paths assigned to media signing, and the
// single H264 encoder already produces a signed stream.
camsim::Scenario signingScenario() {
    camsim::Scenario s = workflowtest::plainScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    s.inventory.addIdentity("fk", "fc", "fp", "factory signer");
    s.inventory.addIdentity("uk", "uc", "up", "user signer");
    s.inventory.mediaSigningAssignments = {"fp", "up"};
    s.media.videoEncoders = {{.token = "enc-h264", .signedStream = true, .encoding = "H264", .signingSupported = true}};
    return s;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Output channels are merged so the failure message carries openssl's errors; a process that fails
// to start, runs past 60 s, crashes or exits non-zero aborts the test.
void openssl(const QString& dir, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("openssl %s: %s", qPrintable(args.join(' ')), p.readAll().constData());
}

TestCA::TestCA(const std::string& commonName) {
    std::ofstream(dir.filePath("ca.cnf").toStdString())
        << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " << commonName
        << "\n[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n";
    // Makes a self-signed CA on P-256, valid for two days, with an unencrypted key (-nodes) so
    // later signing needs no passphrase.
    openssl(dir.path(), {"req", "-config", "ca.cnf", "-x509", "-extensions", "ca", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2"});
}

std::string TestCA::issue(const std::string& csrPath) {
    const QString leaf = dir.filePath("leaf.pem");
    // Signs the CSR for one day and copies its extensions, such as SANs, into leaf.pem; each call
    // overwrites both leaf.pem and bundle.pem, which holds the leaf followed by the CA.
    openssl(dir.path(), {"x509", "-req", "-in", QString::fromStdString(csrPath), "-CA", "ca.pem", "-CAkey", "ca.key",
                         "-CAcreateserial", "-days", "1", "-copy_extensions", "copy", "-out", leaf});
    const std::string bundle = dir.filePath("bundle.pem").toStdString();
    std::ofstream(bundle) << slurp(leaf.toStdString()) << slurp(dir.filePath("ca.pem").toStdString());
    return bundle;
}

// Reads whatever leaf.pem the latest issue call wrote, so issue must run first; anything other
// than exactly one parsed certificate aborts.
base::Bytes TestCA::leafDER() {
    const std::string pem = slurp(dir.filePath("leaf.pem").toStdString());
    auto certs = trust::ParseCertificates(base::asBytes(pem));
    if (!certs || certs->size() != 1) qFatal("parse the issued leaf");
    return certs->front();
}

}  // namespace apptest
