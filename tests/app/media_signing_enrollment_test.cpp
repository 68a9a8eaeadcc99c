// SPDX-License-Identifier: Apache-2.0
// The signing enrollment cards of the "Media signing" tab against the camera simulator, with the
// openssl command as the operator's CA, driven through the window as an operator would.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QCheckBox>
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
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "workflow/camera_fixture.h"
#include "workflow/journal.h"

namespace {

const QString kReadBack = QStringLiteral("Media signing configuration read back from the camera.");
const QString kNotCurrent = QStringLiteral("inspect media signing for the selected camera first");
const QString kAssigned = QStringLiteral(
    "Media signing identity assigned and verified. Review this journal on Cleanup to retire the previous customer "
    "identity safely.");
const QString kAutomatic = QStringLiteral("Automatic (prefer P-256)");
const QString kReuseKey = QStringLiteral("Reuse the assigned user key");

using apptest::items;
using apptest::press;
using apptest::signingScenario;
using apptest::slurp;
using apptest::storedPending;
using apptest::typeConnection;

// A desktop whose journal places are folders of the harness, never the user's.
std::unique_ptr<app::desktop> makeDesktop(apptest::Harness& h) {
    return apptest::makeDesktop(h, apptest::journalFolders(h));
}

workflow::Journal journalAt(const std::string& path) {
    auto loaded = workflow::LoadJournal(path);
    if (!loaded) qFatal("load journal: %s", loaded.error().text().c_str());
    return *loaded;
}

// Names of the camera operations that change something, in order.
QStringList changes(const camsim::Camera& camera) {
    QStringList out;
    for (const auto& op : camera.operations()) {
        const QString name = QString::fromStdString(op.operation);
        if (!name.startsWith("Get") && !name.startsWith("AssignedMediaSigning")) out << name;
    }
    return out;
}

// The request a test makes: an identity name and files in the harness folder (the journal outside
// the searched folders, so only the preference lists it).
struct Paths {
    std::string csr;
    std::string journal;
};
Paths fillRequest(app::desktop& d, const apptest::Harness& h) {
    Paths p{h.dir.filePath("signing.csr.pem").toStdString(),
            h.dir.filePath("journals/signing.enrollment.json").toStdString()};
    d.signing.commonName->setText(QStringLiteral(" cam signer "));
    d.signing.csr->setText(QString::fromStdString(p.csr));
    d.signing.journal->setText(QString::fromStdString(" " + p.journal));
    return p;
}

}  // namespace

class MediaSigningEnrollmentTest : public QObject {
    Q_OBJECT

  private slots:
    // Create the request, let the CA sign it, import it; then take the same request again from the
    // journal by resuming and by exporting, neither of which asks the camera anything.
    void prepareIssueImportResumeExport() {
        apptest::TestCA ca("Signing Test Root");
        auto camera = workflowtest::startCamera(signingScenario());
        apptest::Harness h;
        auto d = makeDesktop(h);
        auto& s = d->signing;
        const QString defaultJournal = h.dir.filePath("data/camera.media-signing.enrollment.json");
        QCOMPARE(s.journal->text(), defaultJournal);
        QCOMPARE(s.inputJournal->text(), defaultJournal);
        QVERIFY(!s.begin->isEnabled());
        QVERIFY(!s.complete->isEnabled());
        QVERIFY(s.exportCSR->isEnabled());

        typeConnection(*d, *camera);
        QCOMPARE(press(*d, s.inspect), kReadBack);
        QVERIFY(s.begin->isEnabled());
        QVERIFY(s.complete->isEnabled());
        // Automatic first, then what the camera can make for signing.
        QCOMPARE(items(s.keyAlgorithm), (QStringList{kAutomatic, QStringLiteral("P-256 ECC"),
                                                     QStringLiteral("RSA-2048 (compatible default)")}));
        QCOMPARE(s.keyAlgorithm->currentText(), kAutomatic);

        const Paths p = fillRequest(*d, h);
        camera->clearOperations();
        QCOMPARE(press(*d, s.begin), QString::fromStdString("Send " + p.csr +
                                                            " to your CA. The signing enrollment "
                                                            "journal is " +
                                                            p.journal + "."));
        QVERIFY2(h.prompter->errors.isEmpty(), qPrintable(h.prompter->errors.join('\n')));
        QCOMPARE(s.inputJournal->text(), QString::fromStdString(p.journal));
        const std::string request = slurp(p.csr);
        QVERIFY(request.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
        QCOMPARE(std::filesystem::status(p.csr).permissions() & std::filesystem::perms::all,
                 std::filesystem::perms(0644));
        auto journal = journalAt(p.journal);
        QCOMPARE(journal.Stage, std::string(workflow::kStageCSRCreated));
        QCOMPARE(journal.Purpose, std::string(workflow::kJournalPurposeMediaSigning));
        QCOMPARE(journal.CommonName, std::string("cam signer"));
        QCOMPARE(journal.KeyMode, std::string(workflow::kRenewalKeyNew));
        // One key and one request for it; the current identities are left alone.
        const QStringList made = changes(*camera);
        QCOMPARE(made.size(), 2);
        QVERIFY2(made[0].endsWith("KeyPair") && made[1] == "CreatePKCS10CSR", qPrintable(made.join(',')));
        QVERIFY(storedPending(h).contains(QString::fromStdString(p.journal)));

        s.certificate->setText(QString::fromStdString(" " + ca.issue(p.csr)));
        QCOMPARE(press(*d, s.complete), kAssigned);
        QVERIFY2(h.prompter->errors.isEmpty(), qPrintable(h.prompter->errors.join('\n')));
        journal = journalAt(p.journal);
        QCOMPARE(journal.Stage, std::string(workflow::kStageVerified));
        QCOMPARE(camera->state().mediaSigningAssignments, (std::vector<std::string>{"fp", journal.NewPathID}));
        // The tab shows the camera as it is now, and the journal stays listed until cleanup retires it.
        QVERIFY2(s.status->text().contains(QString::fromStdString("User path: " + journal.NewPathID + "\n")),
                 qPrintable(s.status->text()));
        QCOMPARE(s.report.UserPathID, journal.NewPathID);
        QVERIFY(storedPending(h).contains(QString::fromStdString(p.journal)));

        // Resuming takes the saved journal, not the output one, and returns the stored request.
        const std::string resumed = h.dir.filePath("resumed.csr.pem").toStdString();
        s.resume->setChecked(true);
        s.journal->setText(h.dir.filePath("journals/unused.enrollment.json"));
        s.csr->setText(QString::fromStdString(resumed));
        camera->clearOperations();
        QCOMPARE(press(*d, s.begin), QString::fromStdString("Send " + resumed +
                                                            " to your CA. The signing enrollment "
                                                            "journal is " +
                                                            p.journal + "."));
        QCOMPARE(slurp(resumed), request);
        QVERIFY(camera->operations().empty());
        QVERIFY(!std::filesystem::exists(h.dir.filePath("journals/unused.enrollment.json").toStdString()));

        // Export needs neither an inspection nor the camera.
        auto fresh = makeDesktop(h);
        const std::string exported = h.dir.filePath("exported.csr.pem").toStdString();
        fresh->signing.inputJournal->setText(QString::fromStdString(p.journal + " "));
        fresh->signing.csr->setText(QString::fromStdString(exported));
        QCOMPARE(press(*fresh, fresh->signing.exportCSR),
                 QString::fromStdString("Public signing request exported to " + exported +
                                        ". No additional camera key was created."));
        QCOMPARE(slurp(exported), request);
        QVERIFY(camera->operations().empty());
    }

    // Refusals decided in the window: nothing is sent, written or listed.
    void refusesBeforeSending_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("create after the device URL changed") << "url" << kNotCurrent;
        QTest::newRow("import after the username changed") << "user" << kNotCurrent;
        QTest::newRow("import without a chain file")
            << "chain" << QStringLiteral("select the signing journal and issued certificate chain");
        QTest::newRow("import without a journal")
            << "journal" << QStringLiteral("select the signing journal and issued certificate chain");
        QTest::newRow("create without a key algorithm")
            << "algorithm" << QStringLiteral("select a camera key algorithm");
        QTest::newRow("CSR and journal the same file")
            << "same" << QStringLiteral("choose separate output files for the CSR and enrollment journal");
    }

    void refusesBeforeSending() {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        auto camera = workflowtest::startCamera(signingScenario());
        apptest::Harness h;
        auto d = makeDesktop(h);
        auto& s = d->signing;
        typeConnection(*d, *camera);
        QCOMPARE(press(*d, s.inspect), kReadBack);
        const Paths p = fillRequest(*d, h);
        s.inputJournal->setText(QString::fromStdString(p.journal));
        s.certificate->setText(h.dir.filePath("bundle.pem"));
        // Another name for the same camera, so a request would still reach it.
        if (fault == "url")
            d->deviceURL->setText(QStringLiteral("http://localhost:%1/onvif/device_service").arg(camera->httpPort()));
        if (fault == "user") d->username->setText(QStringLiteral("operator"));
        if (fault == "chain") s.certificate->setText(QStringLiteral("  "));
        if (fault == "journal") s.inputJournal->clear();
        if (fault == "algorithm") s.keyAlgorithm->setCurrentIndex(-1);
        if (fault == "same") s.csr->setText(QString::fromStdString(p.journal));
        camera->clearOperations();

        const bool importing = fault == "user" || fault == "chain" || fault == "journal";
        QTest::mouseClick(importing ? s.complete : s.begin, Qt::LeftButton);
        QVERIFY(!d->busy());
        QCOMPARE(h.prompter->errors, QStringList{error});
        QCOMPARE(d->status->text(), error);
        QVERIFY(camera->operations().empty());
        QVERIFY(!std::filesystem::exists(p.journal));
        QVERIFY(storedPending(h).isEmpty());
    }

    // A preparation that fails is listed when it kept its journal, as the camera may then hold a key
    // only that journal names; one refused before the journal was kept is not.
    void failedPreparation_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("pending");
        QTest::newRow("journal file already exists") << "existing" << false;
        QTest::newRow("camera refuses the request after making the key") << "csr" << true;
        QTest::newRow("CSR file cannot be written") << "write" << true;
    }

    void failedPreparation() {
        QFETCH(QString, fault);
        QFETCH(bool, pending);
        auto camera = workflowtest::startCamera(signingScenario());
        apptest::Harness h;
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        QCOMPARE(press(*d, d->signing.inspect), kReadBack);
        const Paths p = fillRequest(*d, h);
        if (fault == "existing") std::ofstream(p.journal) << "{}";
        if (fault == "csr") camera->setFault("CreatePKCS10CSR", camsim::OperationFault{});
        // A folder where the request file should go: only the final write can find that out.
        if (fault == "write") std::filesystem::create_directory(p.csr);

        const QString status = press(*d, d->signing.begin);
        QVERIFY2(status.startsWith("Operation failed: "), qPrintable(status));
        QCOMPARE(h.prompter->errors.size(), 1);
        QVERIFY(!std::filesystem::is_regular_file(p.csr));
        QCOMPARE(storedPending(h).contains(QString::fromStdString(p.journal)), pending);
        if (fault == "existing") QCOMPARE(slurp(p.journal), std::string("{}"));
        if (fault == "write")
            QVERIFY2(status.startsWith("Operation failed: write CSR: ") &&
                         status.endsWith(QString::fromStdString("; journal \"" + p.journal +
                                                                "\" retains the public request and camera key ID for "
                                                                "inspection")),
                     qPrintable(status));
    }

    // The camera key choices are the automatic one and the signing algorithms the camera reports,
    // in its order; a new inspection selects the automatic one again.
    void keyAlgorithmsFollowTheInspection_data() {
        QTest::addColumn<QStringList>("reported");
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<bool>("begin");
        const QString rsa = QStringLiteral("RSA-2048 (compatible default)");
        QTest::newRow("RSA only") << QStringList{"rsa-2048"} << QStringList{kAutomatic, rsa} << true;
        QTest::newRow("camera order kept, others skipped")
            << QStringList{"rsa-2048", "ecc-p384", "ecc-p256"}
            << QStringList{kAutomatic, rsa, QStringLiteral("P-256 ECC")} << true;
        QTest::newRow("nothing the camera can sign with") << QStringList{} << QStringList{kAutomatic} << false;
    }

    void keyAlgorithmsFollowTheInspection() {
        QFETCH(QStringList, reported);
        QFETCH(QStringList, offered);
        QFETCH(bool, begin);
        apptest::Harness h;
        auto d = makeDesktop(h);
        auto& s = d->signing;
        s.keyAlgorithm->setCurrentText(QStringLiteral("P-256 ECC"));
        workflow::MediaSigningInspection inspection;
        inspection.DeviceURL = "http://127.0.0.1:1/onvif/device_service";
        inspection.Supported = true;
        inspection.UserKeySupported = true;
        inspection.FactoryPathID = "fp";
        for (const auto& algorithm : reported) inspection.KeyAlgorithms.push_back(algorithm.toStdString());
        d->renderMediaSigning("admin", inspection.DeviceURL, inspection);
        QCOMPARE(items(s.keyAlgorithm), offered);
        QCOMPARE(s.keyAlgorithm->currentText(), kAutomatic);
        QCOMPARE(s.begin->isEnabled(), begin);
        QVERIFY(s.complete->isEnabled());
    }

    // The renewal key select applies only to a new preparation, and the key algorithm only to a new
    // key; each change of either control decides both again.
    void keyControlsFollowResumeAndRenewal() {
        apptest::Harness h;
        auto d = makeDesktop(h);
        auto& s = d->signing;
        struct Step {
            const char* name;
            bool reuse;
            bool resume;
            bool renewalEnabled;
            bool algorithmEnabled;
        };
        const Step steps[] = {
            {"new key", false, false, true, true},
            {"reuse the user key", true, false, true, false},
            {"resume while reusing", true, true, false, false},
            {"resume with a new key", false, true, false, false},
            {"back to a new key", false, false, true, true},
        };
        for (const auto& step : steps) {
            s.renewalKey->setCurrentText(step.reuse ? kReuseKey : QStringLiteral("Generate a new key"));
            s.resume->setChecked(step.resume);
            QVERIFY2(s.renewalKey->isEnabled() == step.renewalEnabled, step.name);
            QVERIFY2(s.keyAlgorithm->isEnabled() == step.algorithmEnabled, step.name);
        }
    }

    // Reusing the user key asks for no key algorithm and makes no key: the request is for the key of
    // the assigned user identity.
    void reusedKeyNeedsNoAlgorithm() {
        auto scenario = signingScenario();
        scenario.capabilities.noPrivateKeySharing = false;
        auto camera = workflowtest::startCamera(std::move(scenario));
        apptest::Harness h;
        auto d = makeDesktop(h);
        auto& s = d->signing;
        typeConnection(*d, *camera);
        QCOMPARE(press(*d, s.inspect), kReadBack);
        const Paths p = fillRequest(*d, h);
        s.keyAlgorithm->setCurrentIndex(-1);
        s.renewalKey->setCurrentText(kReuseKey);
        camera->clearOperations();
        QCOMPARE(press(*d, s.begin), QString::fromStdString("Send " + p.csr +
                                                            " to your CA. The signing enrollment "
                                                            "journal is " +
                                                            p.journal + "."));
        const auto journal = journalAt(p.journal);
        QCOMPARE(journal.KeyMode, std::string(workflow::kRenewalKeySame));
        QCOMPARE(journal.KeyID, std::string("uk"));
        QCOMPARE(changes(*camera), QStringList{"CreatePKCS10CSR"});
    }
};

QTEST_MAIN(MediaSigningEnrollmentTest)
#include "media_signing_enrollment_test.moc"
