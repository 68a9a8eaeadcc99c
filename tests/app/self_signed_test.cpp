// SPDX-License-Identifier: Apache-2.0
// The Self-signed tab and the Cleanup tab's assignment removal against the camera simulator, driven
// through the window as an operator would.
#include <chrono>
#include <filesystem>
#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/app_fixture.h"
#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "app/widgets.h"
#include "base/bytes.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "safefile/safefile.h"
#include "trust/certificate.h"
#include "trust/fetch_peer.h"
#include "workflow/camera_fixture.h"

namespace {

// Exact status text expected after the adopt button succeeds; it is compared whole, so any change
// to the wording breaks the tests that use it.
const QString kAdopted = QStringLiteral("The current certificate is verified and adopted without changing the camera.");
// Error raised when removal is pressed without a usable plan: before any preview, after a plan has
// been applied, and after a preview that found nothing to remove.
const QString kNoPreview = QStringLiteral("preview assignment removal first; there is currently nothing selected");

using apptest::press;
using apptest::startCamera;
using apptest::typeConnection;

// Opens a TLS connection to the camera's HTTPS port with a 30-second deadline and returns the
// first certificate of the presented chain. A failed fetch or an empty chain aborts the whole test
// binary through qFatal, because every comparison that follows depends on this value.
base::Bytes presentedLeaf(const camsim::Camera& camera) {
    auto chain = trust::FetchPeer(base::Context::background().withTimeout(std::chrono::seconds(30)), camera.host(),
                                  camera.httpsPort());
    if (!chain || chain->empty()) qFatal("fetch presented certificate");
    return chain->front();
}

// The camera-changing operations it received.
std::vector<std::string> changingOperations(const camsim::Camera& camera) {
    // Names the simulator marks as changing go into a set, so the filter below is a lookup per
    // received operation.
    std::set<std::string> changing;
    for (const auto& op : camsim::supportedOperations())
        if (op.changes) changing.insert(op.operation);
    // Keeps the received operations in order, repeats included, and drops the read-only ones; an
    // empty result means the camera was not modified.
    std::vector<std::string> names;
    for (const auto& op : camera.operations())
        if (changing.contains(op.operation)) names.push_back(op.operation);
    return names;
}

// What a run may change: object IDs, assignments and protocol switches.
std::string keystoreSummary(const camsim::Camera& camera) {
    // Appends each protocol's switch, for example "HTTPS on;", to the shared summary, so a
    // before/after comparison also catches a protocol that was turned on or off.
    std::string s = apptest::keystoreSummary(camera);
    for (const auto& p : camera.state().protocols) s += p.name + (p.enabled ? " on;" : " off;");
    return s;
}

// Returns false both when the state lists no HTTPS protocol and when it lists one that is
// disabled.
bool httpsEnabled(const camsim::Camera& camera) {
    // The state is held in a local so the pointer from protocol() refers to an object that is
    // still alive when enabled is read.
    const auto state = camera.state();
    const auto* https = state.protocol("HTTPS");
    return https && https->enabled;
}

}  // namespace

// Each test starts its own simulator camera and harness, so nothing carries over from one test to
// the next; each _data slot feeds rows to the test of the same name.
class SelfSignedTabTest : public QObject {
    Q_OBJECT

  private slots:
    // One camera through its life: a fresh one gets an identity, a healthy one is only verified,
    // and a forced renewal replaces it; every accepted leaf is pinned for both URLs.
    void createVerifyAndForcedRotation() {
        auto camera = startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        // Every question the prompter is asked in this test is answered yes, including the
        // fingerprint confirmation.
        h.prompter->nextAnswer = true;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        // Blank numbers take their defaults (365 valid days).
        d->selfValidDays->clear();
        // Both fields are cleared so their defaults are used; only the validity default is checked
        // below.
        d->selfRenewDays->clear();
        const std::string exported = h.dir.filePath("camera-certificate.pem").toStdString();
        // The path is padded with spaces, while the expected status and the file read use the
        // unpadded path, so this shows the entry is trimmed.
        d->selfExportPath->setText(QString::fromStdString("  " + exported + " "));

        // press runs the operation to completion and returns the status text that is then shown.
        QString status = press(*d, d->selfSignedButton);
        const std::string httpsURL = camera->httpsDeviceUrl();
        QCOMPARE(status, QString::fromStdString("Self-signed certificate created; HTTPS verified at " + httpsURL +
                                                ". Public certificate saved to " + exported));
        QVERIFY(h.prompter->errors.isEmpty());
        // Exactly one question was asked, and it was the identity confirmation.
        QCOMPARE(h.prompter->questionTitles, QStringList{QStringLiteral("Confirm camera identity")});
        const base::Bytes created = presentedLeaf(*camera);
        const auto description = trust::Describe(created);
        QVERIFY(description);
        // The confirmed fingerprint must be the one the camera now serves, so the operator
        // approves the leaf that was actually installed.
        QVERIFY(h.prompter->questions.front().contains(QString::fromStdString(description->Fingerprint)));
        // The validity span must be at least 365 days and at most 365 days plus ten minutes.
        QVERIFY(description->NotAfter - description->NotBefore >= std::chrono::days(365));
        QVERIFY(description->NotAfter - description->NotBefore <= std::chrono::days(365) + std::chrono::minutes(10));
        // The leaf is pinned under both the ONVIF device URL and the HTTPS URL.
        QCOMPARE(h.vault->pin(camera->deviceUrl(), camera->username()), created);
        QCOMPARE(h.vault->pin(httpsURL, camera->username()), created);
        auto file = safefile::ReadFile(exported);
        QVERIFY(file);
        QCOMPARE(base::toString(*file), trust::EncodePEM(created));
        // Masking with perms::all leaves only the permission bits, which must be 0644: owner
        // read-write, group and others read-only.
        QCOMPARE(std::filesystem::status(exported).permissions() & std::filesystem::perms::all,
                 std::filesystem::perms(0644));
        QVERIFY(d->overview->markdown().contains(QString::fromStdString(description->Fingerprint)));

        // Clearing the log means the check below sees only operations from the second press.
        camera->clearOperations();
        // With the export path cleared, the second press writes no file and its status has no
        // "saved to" suffix.
        d->selfExportPath->clear();
        status = press(*d, d->selfSignedButton);
        QCOMPARE(status, QString::fromStdString("Self-signed certificate verified; HTTPS verified at " + httpsURL));
        // A healthy identity is only verified: the camera gets no changing operations and keeps
        // serving the same leaf.
        QVERIFY(changingOperations(*camera).empty());
        QCOMPARE(presentedLeaf(*camera), created);

        // Forcing renewal makes the same button replace the still-valid certificate.
        d->selfForceRenew->setChecked(true);
        status = press(*d, d->selfSignedButton);
        QCOMPARE(status, QString::fromStdString("Self-signed certificate rotated; HTTPS verified at " + httpsURL));
        QVERIFY(h.prompter->errors.isEmpty());
        const base::Bytes rotated = presentedLeaf(*camera);
        // The rotated leaf must differ from the first one, and both pins must move to it.
        QVERIFY(rotated != created);
        QCOMPARE(h.vault->pin(camera->deviceUrl(), camera->username()), rotated);
        QCOMPARE(h.vault->pin(httpsURL, camera->username()), rotated);
        // The exported file still holds the first certificate, because the path was cleared before
        // the later presses.
        QCOMPARE(base::toString(*safefile::ReadFile(exported)), trust::EncodePEM(created));
    }

    void adoptionPinsTheServedCertificateForBothURLs() {
        // This scenario starts with the camera already serving HTTPS, so there is a certificate to
        // adopt.
        auto camera = startCamera(workflowtest::httpsScenario());
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        QCOMPARE(press(*d, d->adoptButton), kAdopted);
        const base::Bytes served = presentedLeaf(*camera);
        QCOMPARE(h.vault->pin(camera->deviceUrl(), camera->username()), served);
        QCOMPARE(h.vault->pin(camera->httpsDeviceUrl(), camera->username()), served);
        // Adoption pins what is served and sends no changing operation to the camera.
        QVERIFY(changingOperations(*camera).empty());
        QVERIFY(d->overview->markdown().contains(QString::fromStdString(trust::Fingerprint(served))));
    }

    void declinedFingerprintChangesNothing_data() {
        QTest::addColumn<bool>("adopt");
        QTest::newRow("create on a fresh camera") << false;
        QTest::newRow("adopt") << true;
    }
    void declinedFingerprintChangesNothing() {
        QFETCH(bool, adopt);
        // Adoption needs a camera that already serves HTTPS; creation starts from a camera without
        // one.
        auto camera = startCamera(adopt ? workflowtest::httpsScenario() : workflowtest::plainScenario());
        // Snapshot of object IDs, assignments and protocol switches, compared after the declined
        // run.
        const std::string before = keystoreSummary(*camera);
        apptest::Harness h;
        // The operator declines the fingerprint question.
        h.prompter->nextAnswer = false;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        const std::string exported = h.dir.filePath("out.pem").toStdString();
        d->selfExportPath->setText(QString::fromStdString(exported));
        // The overview is captured so the test can show that a declined run leaves it untouched.
        const QString page = d->overview->markdown();

        const QString status = press(*d, adopt ? d->adoptButton : d->selfSignedButton);
        // QVERIFY2 prints the actual status when the check fails.
        QVERIFY2(status.startsWith("Operation failed: ") && status.contains("fingerprint was not accepted"),
                 qPrintable(status));
        // One question, then one error report for the refusal.
        QCOMPARE(h.prompter->questions.size(), 1);
        QCOMPARE(h.prompter->errors.size(), 1);
        QCOMPARE(keystoreSummary(*camera), before);
        // No pin is stored and no certificate file is written when the fingerprint is declined.
        QVERIFY(!h.vault->pin(camera->deviceUrl(), camera->username()));
        QVERIFY(!std::filesystem::exists(exported));
        QCOMPARE(d->overview->markdown(), page);
    }

    void inputErrorsStartNothing_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("want");
        // Each row names the field to break, the text to put in it, and the exact error expected;
        // the "key" and "url" rows ignore the text.
        QTest::newRow("valid days") << "valid"
                                    << "10.5"
                                    << "valid days: must be a whole number";
        QTest::newRow("renew days") << "renew"
                                    << "soon"
                                    << "renew within days: must be a whole number";
        QTest::newRow("HTTPS port") << "port"
                                    << "84.43"
                                    << "HTTPS port: must be a whole number";
        QTest::newRow("no key selection") << "key"
                                          << ""
                                          << "select a camera key algorithm";
        QTest::newRow("no device URL") << "url"
                                       << ""
                                       << "device URL and username are required";
        QTest::newRow("key wait") << "wait"
                                  << "0"
                                  << "key wait must be a whole number from 1 to 3600 seconds";
    }
    void inputErrorsStartNothing() {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, want);
        auto camera = startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        if (field == "valid") d->selfValidDays->setText(text);
        if (field == "renew") d->selfRenewDays->setText(text);
        if (field == "port") d->selfHTTPSPort->setText(text);
        // Index -1 leaves the combo box with no selection.
        if (field == "key") d->selfKeyAlgorithm->setCurrentIndex(-1);
        if (field == "url") d->deviceURL->clear();
        if (field == "wait") d->keyTimeout->setText(text);

        // A plain click is used because input errors are raised before any operation starts, as
        // the busy check right after shows.
        QTest::mouseClick(d->selfSignedButton, Qt::LeftButton);
        QVERIFY(!d->busy());
        QCOMPARE(h.prompter->errors, QStringList{want});
        QCOMPARE(d->status->text(), want);
        // The vault was not consulted and the camera received no operations at all, not even
        // reads.
        QCOMPARE(h.vault->lookups(), 0);
        QVERIFY(camera->operations().empty());
    }

    // A number past the int range must reach the range check, not wrap into a valid one (2^32 + 365).
    void hugeNumberIsRefusedNotWrapped() {
        auto camera = startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        d->selfValidDays->setText(QStringLiteral("4294967661"));
        // The error states the 1 to 3650 range, which shows that the full value reached the range
        // check.
        QCOMPARE(press(*d, d->selfSignedButton),
                 QStringLiteral("Operation failed: valid days must be between 1 and 3650"));
        // The refused run sends nothing that changes the camera.
        QVERIFY(changingOperations(*camera).empty());
    }

    // A verified identity stays a success when the vault or the export fails; the failure is told
    // after the success text.
    void vaultAndExportFailuresAreReportedInTheSuccess_data() {
        QTest::addColumn<bool>("adopt");
        QTest::addColumn<bool>("vaultRefuses");
        QTest::addColumn<bool>("missingFolder");
        // Three rows: two failures for creation and the vault failure for adoption; there is no
        // adopt row with a missing folder.
        QTest::newRow("self-signed, vault refuses") << false << true << false;
        QTest::newRow("self-signed, export to a missing folder") << false << false << true;
        QTest::newRow("adopt, vault refuses") << true << true << false;
    }
    void vaultAndExportFailuresAreReportedInTheSuccess() {
        QFETCH(bool, adopt);
        QFETCH(bool, vaultRefuses);
        QFETCH(bool, missingFolder);
        // The camera already serves a certificate, so the self-signed button only verifies it,
        // which is why the success text below says "verified".
        auto camera = startCamera(workflowtest::httpsScenario());
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        // Every vault save in this row fails with the given reason.
        if (vaultRefuses) h.vault->failSaves("the keyring is locked");
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        // This path lies in a folder that does not exist under the harness directory, so writing
        // the export there fails.
        const std::string exported = h.dir.filePath("missing/camera-certificate.pem").toStdString();
        // The export path is set only in the missing-folder row; in the other rows nothing is
        // exported.
        if (missingFolder) d->selfExportPath->setText(QString::fromStdString(exported));
        const QString page = d->overview->markdown();

        const QString status = press(*d, adopt ? d->adoptButton : d->selfSignedButton);
        // These partial failures are told in the status only, not as error dialogs.
        QVERIFY(h.prompter->errors.isEmpty());
        const QString verified =
            QString::fromStdString("Self-signed certificate verified; HTTPS verified at " + camera->httpsDeviceUrl());
        if (adopt) {
            // Adoption reports the pin failure in its own sentence and leaves the overview as it
            // was.
            QCOMPARE(status, QStringLiteral("The certificate was verified but its pin could not be saved: the "
                                            "keyring is locked"));
            QCOMPARE(d->overview->markdown(), page);
        } else if (vaultRefuses) {
            // The vault failure is appended to the verified text after a period.
            QCOMPARE(status, verified +
                                 ". The certificate is verified, but its OS-vault pin could not be saved: the "
                                 "keyring is locked");
        } else {
            // When only the export fails, no file appears, but the pin is still saved for the
            // served leaf.
            QVERIFY2(status.startsWith(verified + ". Public-certificate export failed: "), qPrintable(status));
            QVERIFY(!std::filesystem::exists(exported));
            QCOMPARE(h.vault->pin(camera->deviceUrl(), camera->username()), presentedLeaf(*camera));
        }
        // Self-signed runs refresh the overview even when a later step fails.
        if (!adopt) QVERIFY(d->overview->markdown() != page);
    }

    void assignmentRemovalPreviewConfirmAndApply() {
        auto camera = startCamera(workflowtest::httpsScenario());
        apptest::Harness h;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        // The Cleanup text starts with this message before any preview.
        const QString initial = d->assignmentText->text();
        QCOMPARE(initial, QStringLiteral("No assignment-removal preview has been made."));

        // Before any preview: refused, nothing asked, nothing contacted.
        QTest::mouseClick(d->removeAssignmentsButton, Qt::LeftButton);
        QVERIFY(!d->busy());
        // The refusal is an error dialog, no question is asked, and the camera is not contacted.
        QCOMPARE(h.prompter->errors, QStringList{kNoPreview});
        QVERIFY(h.prompter->questions.isEmpty());
        QVERIFY(camera->operations().empty());
        // Errors are cleared so later isEmpty checks cover only what follows.
        h.prompter->errors.clear();

        // A preview only reads the camera.
        QCOMPARE(press(*d, d->previewAssignmentsButton),
                 QStringLiteral("Assignment-removal preview refreshed without changing the camera."));
        // The scenario has one TLS server assignment; certificate objects are kept.
        QCOMPARE(d->assignmentText->text(), QStringLiteral("1 active TLS server assignment(s) would be removed. "
                                                           "Certificate objects will be retained."));
        QVERIFY(changingOperations(*camera).empty());

        // Declined: the plan stays and the camera is not contacted.
        camera->clearOperations();
        // The confirmation question is declined this time.
        h.prompter->nextAnswer = false;
        QTest::mouseClick(d->removeAssignmentsButton, Qt::LeftButton);
        QVERIFY(!d->busy());
        // This is the only question asked in this test so far.
        QCOMPARE(h.prompter->questionTitles, QStringList{QStringLiteral("Remove every TLS assignment?")});
        QCOMPARE(h.prompter->questions.front(),
                 QStringLiteral("Remove all 1 active TLS server assignment(s)?\n\nThe camera will be told to disable "
                                "HTTPS first. Some devices keep the old listener reachable until they restart. "
                                "Certificate, path, and key objects will be retained. The HTTP recovery route must "
                                "remain available."));
        QVERIFY(camera->operations().empty());
        // The plan survives the decline and still holds the single path ID "p1".
        QCOMPARE(d->assignmentPlan.PathIDs, std::vector<std::string>{"p1"});

        h.prompter->nextAnswer = true;
        // Confirmed, the removal runs and then refreshes the TLS inventory.
        const QString status = press(*d, d->removeAssignmentsButton);
        QCOMPARE(status, QStringLiteral("TLS assignments removed and TLS inventory refreshed. You can continue working "
                                        "on the Cleanup tab or create a new self-signed identity."));
        QVERIFY(h.prompter->errors.isEmpty());
        QCOMPARE(d->assignmentText->text(),
                 QStringLiteral("All previewed TLS assignments were removed. Certificate objects were retained and "
                                "the TLS inventory was refreshed."));
        // Afterwards there are no assignments, HTTPS is disabled, and the one certificate object
        // is still on the camera.
        const auto state = camera->state();
        QVERIFY(state.tlsServerAssignments.empty());
        QVERIFY(!httpsEnabled(*camera));
        QCOMPARE(state.certificates.size(), size_t(1));
        // A successful apply empties the plan.
        QVERIFY(d->assignmentPlan.Empty());
        // The overview must not be empty after the removal.
        QVERIFY(d->overview->markdown() != QStringLiteral(""));

        // The plan was used up.
        camera->clearOperations();
        QTest::mouseClick(d->removeAssignmentsButton, Qt::LeftButton);
        QCOMPARE(h.prompter->errors, QStringList{kNoPreview});
        QVERIFY(camera->operations().empty());
    }

    void previewWithoutAssignmentsLeavesNothingToApply() {
        // The plain scenario has no TLS assignments, so the preview counts zero.
        auto camera = startCamera(workflowtest::plainScenario());
        apptest::Harness h;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        QCOMPARE(press(*d, d->previewAssignmentsButton),
                 QStringLiteral("Assignment-removal preview refreshed without changing the camera."));
        QVERIFY(d->assignmentText->text().startsWith("0 active TLS server assignment(s) would be removed."));
        camera->clearOperations();
        // An empty plan counts as no preview, and removal is refused with the same error.
        QTest::mouseClick(d->removeAssignmentsButton, Qt::LeftButton);
        QCOMPARE(h.prompter->errors, QStringList{kNoPreview});
        QVERIFY(camera->operations().empty());
    }

    // The camera changed after the preview: apply is refused and the plan stays for another look.
    void stalePlanFailsAndStays() {
        auto camera = startCamera(workflowtest::httpsScenario());
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        press(*d, d->previewAssignmentsButton);
        const QString previewed = d->assignmentText->text();
        // The simulator's assignments are emptied directly, behind the window's back, so the plan
        // no longer matches the camera; the call must report success.
        QVERIFY(camera->setTlsServerAssignments({}));

        const QString status = press(*d, d->removeAssignmentsButton);
        // The apply fails with a single error report.
        QVERIFY2(status.startsWith("Operation failed: "), qPrintable(status));
        QCOMPARE(h.prompter->errors.size(), 1);
        // The preview text and the plan stay as they were, and HTTPS is still enabled, so the
        // HTTPS-disable step the question announces was not reached.
        QCOMPARE(d->assignmentText->text(), previewed);
        QCOMPARE(d->assignmentPlan.PathIDs, std::vector<std::string>{"p1"});
        QVERIFY(httpsEnabled(*camera));
    }
};

// QTEST_MAIN creates the Qt application and runs every private slot; the moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(SelfSignedTabTest)
#include "self_signed_test.moc"
