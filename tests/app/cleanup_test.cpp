// SPDX-License-Identifier: Apache-2.0
// The Cleanup tab's unused-object cleanup against a simulated camera with rotation leftovers, driven
// through the window as an operator would.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/app_fixture.h"
#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "app/pending_journals.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "workflow/camera_fixture.h"
#include "workflow/cleanup.h"
#include "workflow/journal.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"

namespace {

namespace fs = std::filesystem;

// Shown by the prompter when Apply is clicked and no plan is held. That happens both before any
// preview and again after an applied plan has been used up.
const QString kNoPreview = QStringLiteral("preview cleanup first; there is currently nothing selected");
// Appended to the preview description to form the confirmation question, so the operator is asked
// about exactly the text the preview showed.
const QString kWarning = QStringLiteral("\n\nAutomatic deletions cannot be undone. Retained objects are not changed.");
// Replaces the preview description in the cleanup label once an apply succeeds.
const QString kDone = QStringLiteral("Reviewed cleanup complete. The TLS inventory and Overview were refreshed.");
// The status line that press returns after a successful apply, for both generic and journal plans.
const QString kApplied = QStringLiteral("Reviewed cleanup applied and TLS inventory refreshed.");

using apptest::press;
using apptest::typeConnection;

// Loads the scenario file named by the OV_LEFTOVERS_SCENARIO build definition and starts a camera
// from it. A load or start failure ends the whole test program through qFatal instead of failing a
// single check.
std::unique_ptr<camsim::Camera> startLeftovers() {
    auto scenario = camsim::loadScenario(OV_LEFTOVERS_SCENARIO);
    if (!scenario) qFatal("load scenario: %s", scenario.error().text().c_str());
    auto camera = camsim::Camera::start(std::move(*scenario));
    if (!camera) qFatal("start camera: %s", camera.error().text().c_str());
    return std::move(*camera);
}

// A desktop whose journal search stays inside the test's folder.
std::unique_ptr<app::desktop> makeDesktop(apptest::Harness& h) {
    // All three journal places lie inside the harness's temporary folder: its "data" folder, the
    // folder itself and a camera.enrollment.json file in it. So the preview's pending-journal
    // search cannot reach the user's files.
    return apptest::makeDesktop(h, app::JournalPlaces{h.dir.filePath("data").toStdString(), h.dir.path().toStdString(),
                                                      h.dir.filePath("camera.enrollment.json").toStdString()});
}

// Builds a workflow manager from the fixture's options for the camera's device URL and inspects it
// within 60 seconds. The result supplies the URLs a journal must carry and the path evidence that
// signingJournal copies.
workflow::Inspection inspect(const camsim::Camera& camera) {
    const auto mgr = workflow::New(workflowtest::optionsFor(camera, camera.deviceUrl()));
    auto inspection = mgr.Inspect(base::Context::background().withTimeout(std::chrono::seconds(60)));
    if (!inspection) qFatal("inspect: %s", inspection.error().text().c_str());
    return std::move(*inspection);
}

// Takes one path's digest, certificates and keys out of the inspection's paths and certificate
// objects. Any failure is fatal, since a journal without this evidence could not describe the
// camera.
workflow::mediaSigningEvidence evidence(const workflow::Inspection& inspection, const std::string& pathID) {
    auto e = workflow::mediaSigningPathEvidence(pathID, inspection.Paths, inspection.certificateObjects);
    if (!e) qFatal("evidence of %s: %s", pathID.c_str(), e.error().text().c_str());
    return std::move(*e);
}

// The journal of the finished Media Signing renewal that replaced "signing_path_previous" by
// "signing_path_current", with evidence taken from the camera. Version 3 journals carry no evidence.
workflow::Journal signingJournal(const workflow::Inspection& inspection, const std::string& username, int version) {
    // Fills a journal at the verified stage whose old and new path IDs name the scenario's
    // previous and current signing paths, so cleanup reads it as a finished renewal.
    workflow::Journal j;
    j.Version = version;
    j.Purpose = workflow::kJournalPurposeMediaSigning;
    j.DeviceURL = inspection.DeviceURL;
    j.SecurityURL = inspection.SecurityURL;
    j.Username = username;
    j.KeyAlgorithm = "ecc-p256";
    j.KeyID = "signing_key_current";
    j.Stage = workflow::kStageVerified;
    j.OldPathID = "signing_path_previous";
    j.NewPathID = "signing_path_current";
    j.CertificateIDs = {"signing_cert_current"};
    // Only a journal of version kJournalVersionMediaSigning gets the factory digest, the old
    // path's digest, its certificates and keys to retire, and the new path's staged certificates.
    // The version 3 case below gets none, and its preview lists zero deletion candidates.
    if (version == workflow::kJournalVersionMediaSigning) {
        j.KeyMode = workflow::kRenewalKeyNew;
        j.EnrollmentID = "3f9c0a7e51d2b8640c1e9a77";
        j.FactoryPathID = "factory_signing_path";
        j.FactoryPathDigest = evidence(inspection, "factory_signing_path").Digest;
        const auto old = evidence(inspection, "signing_path_previous");
        j.OldPathDigest = old.Digest;
        j.RetireCertificates = old.Certificates;
        j.RetireKeys = old.Keys;
        j.StagedCertificates = evidence(inspection, "signing_path_current").Certificates;
    }
    return j;
}

// The journals subfolder does not exist in a fresh harness folder, so parent folders are created
// before saving. A failed save is fatal.
void saveJournal(const std::string& path, const workflow::Journal& journal) {
    fs::create_directories(fs::path(path).parent_path());
    if (auto saved = workflow::SaveJournal(path, journal); !saved)
        qFatal("save journal: %s", saved.error().text().c_str());
}

// Linear membership test over the desktop's pending-journal paths.
bool listed(const std::vector<std::string>& paths, const std::string& path) {
    return std::ranges::find(paths, path) != paths.end();
}

// What cleanup may change: the keystore objects and the assignments.
std::string inventory(const camsim::Camera& camera) {
    // Delegates to keystoreSummary, so before-and-after comparisons catch any change to object IDs
    // or TLS server assignments.
    return apptest::keystoreSummary(camera);
}

}  // namespace

// Each slot starts its own camera, harness and desktop, so no preferences, journals or camera
// state carry over between tests.
class CleanupTabTest : public QObject {
    Q_OBJECT

  private slots:
    // Generic cleanup from first press to done: refused before a preview, a preview that honours the
    // unfinished enrollment the desktop remembers, a declined and then an accepted confirmation.
    void genericPreviewConfirmAndApply() {
        auto camera = startLeftovers();
        apptest::Harness h;
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        QCOMPARE(d->cleanupText->text(),
                 QStringLiteral("Preview finds unused objects created by either Orbelin TLS tool."));
        QCOMPARE(d->cleanupJournal->placeholderText(), QStringLiteral("optional Media Signing enrollment journal"));

        // A plain click, not press, because no operation may start. The desktop stays idle,
        // reports kNoPreview, asks no question and sends nothing to the camera.
        QTest::mouseClick(d->applyCleanupButton, Qt::LeftButton);
        QVERIFY(!d->busy());
        QCOMPARE(h.prompter->errors, QStringList{kNoPreview});
        QVERIFY(h.prompter->questions.isEmpty());
        QVERIFY(camera->operations().empty());
        // Cleared so the later error checks see only what the preview and the apply report.
        h.prompter->errors.clear();

        // An enrollment waiting for its CA certificate, and a remembered journal that is gone.
        workflow::Journal unfinished;
        // A TLS journal stopped at the CSR-created stage with key tls_key_unfinished. The preview
        // must keep that key out of the deletion candidates and name this journal as the reason.
        unfinished.Version = workflow::kJournalVersionTLS;
        unfinished.Purpose = workflow::kJournalPurposeTLS;
        const auto inspection = inspect(*camera);
        unfinished.DeviceURL = inspection.DeviceURL;
        unfinished.SecurityURL = inspection.SecurityURL;
        unfinished.Username = camera->username();
        unfinished.KeyAlgorithm = "ecc-p256";
        unfinished.KeyID = "tls_key_unfinished";
        unfinished.Stage = workflow::kStageCSRCreated;
        const std::string unfinishedPath = h.dir.filePath("journals/tls.json").toStdString();
        saveJournal(unfinishedPath, unfinished);
        // A remembered path whose file does not exist sits beside the real one. The preview still
        // succeeds without an error and honours only the journal it can read.
        app::rememberPendingJournal(d->pendingJournals(), h.dir.filePath("journals/gone.json").toStdString());
        app::rememberPendingJournal(d->pendingJournals(), unfinishedPath);
        // Drops the inspection's requests from the camera's operation log before the preview runs.
        camera->clearOperations();

        QCOMPARE(press(*d, d->previewCleanupButton), QStringLiteral("Cleanup preview refreshed."));
        QVERIFY(h.prompter->errors.isEmpty());
        // The description gives the candidate counts, then the retained key IDs, then the reason
        // with the journal path passed through base::quote.
        const QString description = QString::fromStdString(
            "Automatic deletion candidates: 4 path(s), 5 certificate(s), and 5 key(s).\n"
            "Retained key IDs: tls_key_unfinished.\n"
            "kept for unfinished enrollment journal " +
            base::quote(unfinishedPath));
        QCOMPARE(d->cleanupText->text(), description);
        // The five planned keys match "5 key(s)" in the description. tls_key_unfinished is absent
        // because the journal retains it.
        QCOMPARE(d->cleanupPlan.KeyIDs,
                 (std::vector<std::string>{"bootstrap_key", "self_signed_key_1", "self_signed_key_2", "tarnwick_key",
                                           "tls_key_previous"}));
        const std::string before = inventory(*camera);

        // The fake prompter answers synchronously, so when the click returns the declined question
        // has been recorded. Nothing reached the camera, and the preview text is unchanged.
        h.prompter->nextAnswer = false;
        camera->clearOperations();
        QTest::mouseClick(d->applyCleanupButton, Qt::LeftButton);
        QVERIFY(!d->busy());
        QCOMPARE(h.prompter->questionTitles, QStringList{QStringLiteral("Apply reviewed cleanup?")});
        QCOMPARE(h.prompter->questions, QStringList{description + kWarning});
        QVERIFY(camera->operations().empty());
        QCOMPARE(d->cleanupText->text(), description);

        h.prompter->nextAnswer = true;
        // Accepting runs the apply through the runner. The plan is emptied and the label switches
        // to kDone.
        QCOMPARE(press(*d, d->applyCleanupButton), kApplied);
        QVERIFY(h.prompter->errors.isEmpty());
        QCOMPARE(d->cleanupText->text(), kDone);
        QVERIFY(d->cleanupPlan.Empty());
        // Candidate paths, certificates and keys are gone. Retained keys survive, including the
        // unfinished journal's key and keys the preview did not select.
        const auto state = camera->state();
        for (const char* gone : {"tls_path_previous", "self_signed_path_2", "tarnwick_path"})
            QVERIFY2(!state.path(gone), gone);
        for (const char* gone : {"tls_cert_previous", "shared_key_cert", "self_signed_key_1", "bootstrap_key"})
            QVERIFY2(!state.certificate(gone) && !state.key(gone), gone);
        for (const char* kept : {"tls_key_unfinished", "shared_key", "signing_key_previous", "lowercase_key"})
            QVERIFY2(state.key(kept), kept);
        QVERIFY(inventory(*camera) != before);
        // After the cleanup only the current TLS path stays assigned as a TLS server.
        QCOMPARE(state.tlsServerAssignments, std::vector<std::string>{"tls_path_current"});
        // Only a journal cleanup retires a journal.
        QVERIFY(listed(app::pendingJournalPaths(d->pendingJournals()), unfinishedPath));

        // The plan was used up.
        camera->clearOperations();
        // The used-up plan is refused exactly as before the first preview, with no camera traffic.
        QTest::mouseClick(d->applyCleanupButton, Qt::LeftButton);
        QCOMPARE(h.prompter->errors, QStringList{kNoPreview});
        QVERIFY(camera->operations().empty());
    }

    // The camera or the journal changed after the preview: the runner reports why, nothing is
    // deleted or archived, and the preview, the entry and the pending journal stay for another look.
    void stalePlanFailsAndStays_data() {
        // journalPlan picks a journal-driven plan over a generic one; want is the error the runner
        // must report.
        QTest::addColumn<bool>("journalPlan");
        QTest::addColumn<QString>("want");
        QTest::newRow("generic, path assigned since")
            << false << "path tls_path_previous is no longer safe to delete; refresh the cleanup preview";
        QTest::newRow("journal edited by one byte")
            << true << "journal cleanup preview is stale; refresh it before deleting objects";
    }
    void stalePlanFailsAndStays() {
        QFETCH(bool, journalPlan);
        QFETCH(QString, want);
        auto camera = startLeftovers();
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        const std::string journal = h.dir.filePath("journals/signing.enrollment.json").toStdString();
        if (journalPlan) {
            // A version 4 journal, so the journal plan has objects to retire and an archive path.
            saveJournal(journal, signingJournal(inspect(*camera), camera->username(), 4));
            app::rememberPendingJournal(d->pendingJournals(), journal);
            d->cleanupJournal->setText(QString::fromStdString(journal));
        }
        QCOMPARE(press(*d, d->previewCleanupButton), QStringLiteral("Cleanup preview refreshed."));
        const QString previewed = d->cleanupText->text();
        // A copy of the previewed plan, compared after the failed apply to show that the desktop
        // kept it.
        const workflow::CleanupPlan plan = d->cleanupPlan;
        if (journalPlan) {
            // Appending one space changes the journal's bytes after the preview. The apply must
            // notice this and refuse to run the plan.
            std::ofstream(journal, std::ios::app) << ' ';
        } else {
            // Assigning tls_path_previous as a TLS server path makes a previewed deletion
            // candidate in use again.
            QVERIFY(camera->setTlsServerAssignments({"tls_path_previous"}));
        }
        const std::string before = inventory(*camera);

        // The status line prefixes "Operation failed: " to the error, while the prompter shows the
        // bare error text.
        QCOMPARE(press(*d, d->applyCleanupButton), "Operation failed: " + want);
        QCOMPARE(h.prompter->errors, QStringList{want});
        // An unchanged inventory shows that nothing was deleted before the staleness was found.
        QCOMPARE(inventory(*camera), before);
        QCOMPARE(d->cleanupText->text(), previewed);
        QCOMPARE(d->cleanupPlan, plan);
        if (journalPlan) {
            // The journal stays in place and no archive is created at the plan's ArchivePath.
            QVERIFY(fs::exists(journal) && !fs::exists(plan.ArchivePath));
            QCOMPARE(d->cleanupJournal->text().toStdString(), journal);
            QVERIFY(listed(app::pendingJournalPaths(d->pendingJournals()), journal));
        }
    }

    // A journal apply retires what the journal proves (or, for a version 3 journal, nothing: an
    // archive-only plan is still something to apply), archives the journal, empties the entry and
    // drops the journal from the pending list.
    void journalApplyArchivesAndForgets_data() {
        // version selects the journal format; firstLine and action are the expected first and
        // second-to-last lines of the preview.
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("firstLine");
        QTest::addColumn<QString>("action");
        QTest::newRow("verified version 4 retirement")
            << 4 << "Automatic deletion candidates: 1 path(s), 1 certificate(s), and 1 key(s)."
            << "retire-previous-media-signing-identity";
        QTest::newRow("version 3, archive only")
            << 3 << "Automatic deletion candidates: 0 path(s), 0 certificate(s), and 0 key(s)."
            << "archive-media-signing-journal-with-manual-items";
    }
    void journalApplyArchivesAndForgets() {
        QFETCH(int, version);
        QFETCH(QString, firstLine);
        QFETCH(QString, action);
        auto camera = startLeftovers();
        apptest::Harness h;
        h.prompter->nextAnswer = true;
        auto d = makeDesktop(h);
        typeConnection(*d, *camera);
        const std::string journal = h.dir.filePath("journals/signing.enrollment.json").toStdString();
        saveJournal(journal, signingJournal(inspect(*camera), camera->username(), version));
        app::rememberPendingJournal(d->pendingJournals(), journal);
        // The spaces around the path test that the entry is trimmed. The archive is expected
        // beside the real journal file.
        d->cleanupJournal->setText(QString::fromStdString("  " + journal + " "));

        QCOMPARE(press(*d, d->previewCleanupButton), QStringLiteral("Cleanup preview refreshed."));
        const QStringList lines = d->cleanupText->text().split('\n');
        // The plan chooses the archive path, which must lie in the journal's own folder.
        const std::string archive = d->cleanupPlan.ArchivePath;
        QCOMPARE(fs::path(archive).parent_path(), fs::path(journal).parent_path());
        QCOMPARE(lines.front(), firstLine);
        // The last two preview lines name the journal action and where the journal moves after
        // success.
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{
                     "Journal action: " + action,
                     QString::fromStdString("After successful cleanup, recovery evidence moves to " + archive + ".")}));
        // Even with zero deletion candidates, the version 3 plan is not empty because it still
        // archives the journal.
        QVERIFY(!d->cleanupPlan.Empty());
        const std::string before = inventory(*camera);

        QCOMPARE(press(*d, d->applyCleanupButton), kApplied);
        QVERIFY(h.prompter->errors.isEmpty());
        // Applying moves the journal to the archive path, clears the entry and drops it from the
        // pending list.
        QVERIFY(fs::exists(archive));
        QVERIFY(!fs::exists(journal));
        QVERIFY(d->cleanupJournal->text().isEmpty());
        QCOMPARE(d->cleanupText->text(), kDone);
        QVERIFY(d->cleanupPlan.Empty());
        QVERIFY(!listed(app::pendingJournalPaths(d->pendingJournals()), journal));
        const auto state = camera->state();
        // The current signing path and certificate survive in both cases.
        QVERIFY(state.path("signing_path_current") && state.certificate("signing_cert_current"));
        if (version == 4) {
            QVERIFY(!state.path("signing_path_previous"));
            QVERIFY(!state.certificate("signing_cert_previous"));
            QVERIFY(!state.key("signing_key_previous"));
        } else {
            // For version 3 the keystore and assignments stay byte-for-byte as before; only the
            // journal was archived.
            QCOMPARE(inventory(*camera), before);
        }
    }
};

// Creates the application object the widgets need and runs each private slot, with its data rows,
// in order.
QTEST_MAIN(CleanupTabTest)
#include "cleanup_test.moc"
