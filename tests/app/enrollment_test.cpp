// SPDX-License-Identifier: Apache-2.0
// The "CA enrollment and rotation" tab against the camera simulator, with the openssl command as
// the operator's CA, driven through the window as an operator would.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "app/app_fixture.h"
#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "app/pending_journals.h"
#include "app/widgets.h"
#include "base/bytes.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"
#include "workflow/journal.h"

namespace {

// Part of the failure text when the operator declines the leaf fingerprint question.
const QString kNotAccepted = QStringLiteral("certificate fingerprint was not accepted");

using apptest::keystoreSummary;
using apptest::press;
using apptest::slurp;
using apptest::storedPending;
using apptest::typeConnection;

// A desktop whose journal places are folders of the harness, never the user's.
std::unique_ptr<app::desktop> makeDesktop(apptest::Harness& h) {
    // The harness's data, work and journals folders serve as journal places, so pending-journal
    // search stays in the temporary folder.
    return apptest::makeDesktop(h, apptest::journalFolders(h));
}

// The request a test makes: a fast camera key, one extra name, files in the harness folder (the
// journal outside the searched folders, so only the preference lists it).
struct Paths {
    std::string csr;
    std::string journal;
};
// The SAN list carries stray spaces and a trailing comma, and the journal path a leading space.
// The begin status expects the bare journal path, so the desktop must trim these inputs.
Paths fillRequest(app::desktop& d, const apptest::Harness& h) {
    Paths p{h.dir.filePath("camera.csr.pem").toStdString(),
            h.dir.filePath("journals/cam.enrollment.json").toStdString()};
    d.enrollSANs->setText(QStringLiteral(" cam.example.internal, "));
    d.enrollKeyAlgorithm->setCurrentText(QStringLiteral("P-256 ECC"));
    d.csrPath->setText(QString::fromStdString(p.csr));
    d.journalOutputPath->setText(QString::fromStdString(" " + p.journal));
    return p;
}

// Checks the desktop's in-memory pending list, whereas storedPending reads the preference entries
// a later start would see.
bool listed(const app::desktop& d, const std::string& journal) {
    const auto paths = app::pendingJournalPaths(d.pendingJournals());
    return std::ranges::find(paths, journal) != paths.end();
}

// Reads the journal's stage from disk; an unreadable journal is fatal.
std::string stageOf(const std::string& journal) {
    auto loaded = workflow::LoadJournal(journal);
    if (!loaded) qFatal("load journal: %s", loaded.error().text().c_str());
    return loaded->Stage;
}

}  // namespace

class EnrollmentTabTest : public QObject {
    Q_OBJECT

  private slots:
    // Step 1 writes the request and the journal and lists it; a declined fingerprint changes
    // nothing; the accepted one activates, redraws the overview, pins both URLs and unlists it.
    void prepareDeclineThenActivate() {
        // The throwaway openssl CA plays the operator's CA and signs the camera's request between
        // the two steps.
        apptest::TestCA ca("Enrollment Test Root");
        auto camera = workflowtest::startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        const Paths p = fillRequest(*d, h);

        QCOMPARE(press(*d, d->beginEnrollmentButton),
                 QString::fromStdString("CSR saved to " + p.csr + ". The resumable journal is " + p.journal + "."));
        QVERIFY(h.prompter->errors.isEmpty());
        QVERIFY(slurp(p.csr).starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
        // The request file is written with mode 0644, so only its owner may change it while others
        // may read it.
        QCOMPARE(std::filesystem::status(p.csr).permissions() & std::filesystem::perms::all,
                 std::filesystem::perms(0644));
        QCOMPARE(stageOf(p.journal), std::string(workflow::kStageCSRCreated));
        QVERIFY(storedPending(h).contains(QString::fromStdString(p.journal)));
        QVERIFY(listed(*d, p.journal));

        // The bundle is leaf first, then root. The leaf's fingerprint is what the confirmation
        // question must show.
        const std::string bundle = ca.issue(p.csr);
        const base::Bytes leaf = ca.leafDER();
        const QString fingerprint = QString::fromStdString(trust::Fingerprint(leaf));
        d->journalInputPath->setText(QString::fromStdString(p.journal));
        // A trailing space in the bundle path again checks trimming.
        d->certPath->setText(QString::fromStdString(bundle + " "));
        // Snapshots of the journal, keystore and overview, compared after the declined attempt to
        // prove nothing moved.
        const std::string journalBefore = slurp(p.journal);
        const std::string keystoreBefore = keystoreSummary(*camera);
        const QString page = d->overview->markdown();
        camera->clearOperations();

        // Declining the fingerprint fails the operation before any camera request. The journal is
        // byte-identical, it stays listed, no pin is stored and the overview is not redrawn.
        h.prompter->nextAnswer = false;
        QString status = press(*d, d->completeEnrollmentButton);
        QVERIFY2(status.startsWith("Operation failed: ") && status.contains(kNotAccepted), qPrintable(status));
        QCOMPARE(h.prompter->questions.size(), 1);
        QVERIFY(h.prompter->questions.front().contains(fingerprint));
        QCOMPARE(h.prompter->errors.size(), 1);
        QVERIFY(camera->operations().empty());
        QCOMPARE(slurp(p.journal), journalBefore);
        QCOMPARE(keystoreSummary(*camera), keystoreBefore);
        QVERIFY(listed(*d, p.journal));
        QVERIFY(!h.vault->pin(camera->deviceUrl(), camera->username()));
        QCOMPARE(d->overview->markdown(), page);

        h.prompter->nextAnswer = true;
        h.prompter->errors.clear();
        status = press(*d, d->completeEnrollmentButton);
        const std::string httpsURL = camera->httpsDeviceUrl();
        // The verified activation is reported at the camera's HTTPS URL, not its device URL.
        QCOMPARE(status, QString::fromStdString("Issued identity activated and verified at " + httpsURL));
        QVERIFY(h.prompter->errors.isEmpty());
        QCOMPARE(workflowtest::presentedLeaf(*camera), leaf);
        QCOMPARE(stageOf(p.journal), std::string(workflow::kStageVerified));
        QVERIFY(d->overview->markdown().contains(fingerprint));
        // The leaf is pinned for both the device URL and the HTTPS URL under the camera's
        // username.
        QCOMPARE(h.vault->pin(camera->deviceUrl(), camera->username()), leaf);
        QCOMPARE(h.vault->pin(httpsURL, camera->username()), leaf);
        QVERIFY(!storedPending(h).contains(QString::fromStdString(p.journal)));
        QVERIFY(!listed(*d, p.journal));
    }

    void inputErrorsStartNothing_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("want");
        // The CSR path is the journal path with "cam." turned into "CAM.". The desktop treats
        // paths differing only in letter case as the same file and refuses.
        QTest::newRow("CSR and journal the same file in another letter case")
            << "case"
            << "choose separate output files for the CSR and enrollment journal";
        QTest::newRow("HTTPS port 84.43") << "port"
                                          << "HTTPS port: must be a whole number";
        QTest::newRow("no key selected") << "key"
                                         << "select a camera key algorithm";
        QTest::newRow("blank CSR path") << "csr"
                                        << "CSR and journal paths are required";
        QTest::newRow("blank journal to complete") << "input"
                                                   << "journal and CA certificate paths are required";
        QTest::newRow("blank chain to complete") << "chain"
                                                 << "journal and CA certificate paths are required";
    }
    void inputErrorsStartNothing() {
        QFETCH(QString, field);
        QFETCH(QString, want);
        auto camera = workflowtest::startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        const Paths p = fillRequest(*d, h);
        d->journalInputPath->setText(QString::fromStdString(p.journal));
        d->certPath->setText(h.dir.filePath("bundle.pem"));
        // Each row breaks one input after fillRequest has made all of them valid.
        if (field == "case") d->csrPath->setText(QString::fromStdString(p.journal).replace("cam.", "CAM."));
        if (field == "port") d->enrollHTTPSPort->setText(QStringLiteral("84.43"));
        if (field == "key") d->enrollKeyAlgorithm->setCurrentIndex(-1);
        if (field == "csr") d->csrPath->setText(QStringLiteral("  "));
        if (field == "input") d->journalInputPath->clear();
        if (field == "chain") d->certPath->clear();

        // Blank journal or chain rows test the complete button; every other row tests the begin
        // button.
        const bool completing = field == "input" || field == "chain";
        QTest::mouseClick(completing ? d->completeEnrollmentButton : d->beginEnrollmentButton, Qt::LeftButton);
        QVERIFY(!d->busy());
        QCOMPARE(h.prompter->errors, QStringList{want});
        QCOMPARE(d->status->text(), want);
        // Validation happens before anything starts: no vault lookup, no camera request, no
        // journal file and no pending entry.
        QCOMPARE(h.vault->lookups(), 0);
        QVERIFY(camera->operations().empty());
        QVERIFY(!std::filesystem::exists(p.journal));
        QVERIFY(storedPending(h).isEmpty());
    }

    // A preparation that fails is listed only when it kept its journal (and so may have left a
    // key on the camera); the CSR file is written only after a whole preparation.
    void failedPreparation_data() {
        // pending says whether the failed preparation still leaves its journal listed in the
        // preferences.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("pending");
        QTest::newRow("journal file already exists") << "existing" << false;
        QTest::newRow("camera refuses the request after making the key") << "csr" << true;
        QTest::newRow("CSR file cannot be written") << "write" << true;
    }
    void failedPreparation() {
        QFETCH(QString, fault);
        QFETCH(bool, pending);
        auto camera = workflowtest::startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        const Paths p = fillRequest(*d, h);
        // An existing journal file is never overwritten. Its "{}" content stays, no key is made
        // and nothing is listed.
        if (fault == "existing") std::ofstream(p.journal) << "{}";
        // The camera refuses the request only after making the key, so the kept journal is listed
        // for later cleanup.
        if (fault == "csr") camera->setFault("CreatePKCS10CSR", camsim::OperationFault{});
        // A folder where the request file should go: only the final write can find that out.
        if (fault == "write") std::filesystem::create_directory(p.csr);
        const QString status = press(*d, d->beginEnrollmentButton);
        QVERIFY2(status.startsWith("Operation failed: "), qPrintable(status));
        QCOMPARE(h.prompter->errors.size(), 1);
        // In every fault case no request file exists as a regular file afterwards.
        QVERIFY(!std::filesystem::is_regular_file(p.csr));
        QCOMPARE(storedPending(h).contains(QString::fromStdString(p.journal)), pending);
        if (fault == "existing") {
            QCOMPARE(slurp(p.journal), std::string("{}"));
            QVERIFY(keystoreSummary(*camera).empty());
        }
        if (fault == "write") {
            QVERIFY2(status.startsWith("Operation failed: write CSR: "), qPrintable(status));
            // The failure names the journal that keeps the public request and camera key ID.
            QVERIFY2(status.endsWith(QString::fromStdString("; journal \"" + p.journal +
                                                            "\" retains the public request and camera key ID for "
                                                            "inspection")),
                     qPrintable(status));
            // The journal remains at the CSR-created stage, ready for inspection.
            QCOMPARE(stageOf(p.journal), std::string(workflow::kStageCSRCreated));
        }
    }

    // A vault that refuses to store the pin does not fail the activation; the status line carries
    // the save error instead of an error dialog.
    void vaultRefusingThePinStillSucceeds() {
        apptest::TestCA ca("Enrollment Test Root");
        auto camera = workflowtest::startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        h.vault->failSaves("the keyring is locked");
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        const Paths p = fillRequest(*d, h);
        // The preparation's status is not checked here; the next step depends on its journal and
        // request files.
        press(*d, d->beginEnrollmentButton);
        d->journalInputPath->setText(QString::fromStdString(p.journal));
        d->certPath->setText(QString::fromStdString(ca.issue(p.csr)));

        QCOMPARE(press(*d, d->completeEnrollmentButton),
                 QString::fromStdString("Issued identity activated and verified at " + camera->httpsDeviceUrl() +
                                        ". The certificate is verified, but its OS-vault pin could not be saved: "
                                        "the keyring is locked"));
        QVERIFY(h.prompter->errors.isEmpty());
        QCOMPARE(workflowtest::presentedLeaf(*camera), ca.leafDER());
        // The finished enrollment is unlisted even though its pin could not be saved.
        QVERIFY(!listed(*d, p.journal));
    }
};

// Creates the application object and runs each private slot, with its data rows, in order.
QTEST_MAIN(EnrollmentTabTest)
#include "enrollment_test.moc"
