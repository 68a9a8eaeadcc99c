// SPDX-License-Identifier: Apache-2.0
// Drives the real window as an operator would (types the device URL, username and password of a
// simulated camera, presses "Inspect TLS", or with --rotate forces a self-signed rotation on the
// Self-signed tab and accepts the fingerprint, or with --enroll creates a camera key and CSR on the
// CA enrollment tab, or with --media-signing presses "Inspect media signing" on the Media signing
// tab, or with --media-signing-enrollment inspects it and then creates a signing key and CSR there,
// or with --cleanup previews the retirement a Media Signing journal allows on the Cleanup tab),
// waits for the result and saves the whole window as a PNG. Used by
// `make screenshot`; preferences and the vault are throwaway ones, never the user's.
#include <chrono>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>

#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "app/theme.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "workflow/journal.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"

namespace {

// The journal of the Media Signing renewal that replaced "signing_path_previous" of the leftovers
// camera, with true evidence except for the retired certificate's digest, so the preview shows an
// automatic deletion next to retained objects and their notes.
base::Result<void> writeCleanupJournal(const camsim::Camera& camera, const std::string& path) {
    workflow::Options options;
    options.DeviceURL = camera.deviceUrl();
    options.Username = camera.username();
    options.Password = camera.password();
    auto inspection = workflow::New(options).Inspect(base::Context::background().withTimeout(std::chrono::seconds(60)));
    if (!inspection) return base::fail(inspection.error());
    auto evidence = [&](const char* pathID) {
        return workflow::mediaSigningPathEvidence(pathID, inspection->Paths, inspection->certificateObjects);
    };
    auto factory = evidence("factory_signing_path"), old = evidence("signing_path_previous"),
         current = evidence("signing_path_current");
    for (const auto* e : {&factory, &old, &current})
        if (!*e) return base::fail(e->error());
    workflow::Journal j;
    j.Version = workflow::kJournalVersionMediaSigning;
    j.Purpose = workflow::kJournalPurposeMediaSigning;
    j.DeviceURL = inspection->DeviceURL;
    j.SecurityURL = inspection->SecurityURL;
    j.Username = options.Username;
    j.KeyAlgorithm = "ecc-p256";
    j.KeyMode = workflow::kRenewalKeyNew;
    j.EnrollmentID = "3f9c0a7e51d2b8640c1e9a77";
    j.KeyID = "signing_key_current";
    j.FactoryPathID = "factory_signing_path";
    j.FactoryPathDigest = factory->Digest;
    j.OldPathID = "signing_path_previous";
    j.OldPathDigest = old->Digest;
    j.Stage = workflow::kStageVerified;
    j.CertificateIDs = {"signing_cert_current"};
    j.StagedCertificates = current->Certificates;
    j.NewPathID = "signing_path_current";
    j.RetireCertificates = old->Certificates;
    auto& digit = j.RetireCertificates.front().DERDigest.back();
    digit = digit == '0' ? '1' : '0';  // still hexadecimal, no longer the certificate's
    j.RetireKeys = old->Keys;
    return workflow::SaveJournal(path, j);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList args = application.arguments();
    const qsizetype scenarioAt = args.indexOf("--scenario"), outputAt = args.indexOf("--output");
    if (scenarioAt < 0 || outputAt < 0 || scenarioAt + 1 >= args.size() || outputAt + 1 >= args.size()) {
        std::fprintf(stderr,
                     "usage: app_screenshot --scenario FILE --output PNG [--rotate | --enroll | --media-signing | "
                     "--media-signing-enrollment | "
                     "--cleanup]\n");
        return 2;
    }
    auto scenario = camsim::loadScenario(args[scenarioAt + 1].toStdString());
    if (!scenario) {
        std::fprintf(stderr, "app_screenshot: %s\n", scenario.error().text().c_str());
        return 1;
    }
    const bool rotate = args.contains("--rotate");
    const bool enroll = args.contains("--enroll");
    const bool mediaSigning = args.contains("--media-signing");
    const bool signingEnrollment = args.contains("--media-signing-enrollment");
    const bool cleanup = args.contains("--cleanup");
    // Ephemeral ports, so a camera left listening elsewhere cannot get in the way.
    scenario->protocols.http.port = 0;
    scenario->protocols.https.port = 0;
    auto camera = camsim::Camera::start(std::move(*scenario));
    if (!camera) {
        std::fprintf(stderr, "app_screenshot: start camera: %s\n", camera.error().text().c_str());
        return 1;
    }

    app::installOrbelinTheme(application);
    apptest::Harness harness;
    auto d = harness.makeDesktop();
    d->window->show();
    if (!QTest::qWaitForWindowExposed(d->window)) {
        std::fprintf(stderr, "app_screenshot: the window was not shown\n");
        return 1;
    }

    QTest::keyClicks(d->deviceURL, QString::fromStdString((*camera)->deviceUrl()));
    d->username->clear();
    QTest::keyClicks(d->username, QString::fromStdString((*camera)->username()));
    QTest::keyClicks(d->password, QString::fromStdString((*camera)->password()));
    if (rotate) {
        harness.prompter->nextAnswer = true;  // the operator accepts the new fingerprint
        d->tabs->setCurrentWidget(d->selfSignedTab);
        d->selfForceRenew->setChecked(true);
        QTest::mouseClick(d->selfSignedButton, Qt::LeftButton);
    } else if (enroll) {
        // The request and journal go to the throwaway folder.
        d->tabs->setCurrentWidget(d->enrollTab);
        QTest::keyClicks(d->enrollSANs, QStringLiteral("camera.example.internal"));
        d->enrollKeyAlgorithm->setCurrentText(QStringLiteral("P-256 ECC"));
        d->csrPath->setText(harness.dir.filePath(QStringLiteral("camera.csr.pem")));
        d->journalOutputPath->setText(harness.dir.filePath(QStringLiteral("camera.enrollment.json")));
        d->journalInputPath->setText(d->journalOutputPath->text());
        QTest::mouseClick(d->beginEnrollmentButton, Qt::LeftButton);
    } else if (mediaSigning) {
        d->tabs->setCurrentWidget(d->signing.tab);
        QTest::mouseClick(d->signing.inspect, Qt::LeftButton);
    } else if (signingEnrollment) {
        // The request and journal go to the throwaway folder.
        d->tabs->setCurrentWidget(d->signing.tab);
        QTest::mouseClick(d->signing.inspect, Qt::LeftButton);
        if (!apptest::waitForOperation(*d)) {
            std::fprintf(stderr, "app_screenshot: no inspection within a minute\n");
            return 1;
        }
        QTest::keyClicks(d->signing.commonName, QStringLiteral("SIM2100-0042 signing 2027"));
        d->signing.keyAlgorithm->setCurrentText(QStringLiteral("P-256 ECC"));
        d->signing.csr->setText(harness.dir.filePath(QStringLiteral("camera.media-signing.csr.pem")));
        d->signing.journal->setText(harness.dir.filePath(QStringLiteral("camera.media-signing.enrollment.json")));
        QTest::mouseClick(d->signing.begin, Qt::LeftButton);
    } else if (cleanup) {
        const QString journal = harness.dir.filePath(QStringLiteral("signing.enrollment.json"));
        if (auto written = writeCleanupJournal(**camera, journal.toStdString()); !written) {
            std::fprintf(stderr, "app_screenshot: write journal: %s\n", written.error().text().c_str());
            return 1;
        }
        d->tabs->setCurrentWidget(d->cleanupTab);
        d->cleanupJournal->setText(journal);
        QTest::mouseClick(d->previewCleanupButton, Qt::LeftButton);
    } else {
        QTest::mouseClick(d->inspectButton, Qt::LeftButton);
    }
    if (!apptest::waitForOperation(*d)) {
        std::fprintf(stderr, "app_screenshot: no result within a minute\n");
        return 1;
    }
    if (signingEnrollment) {
        // The enrollment cards sit below the inspection; bring them into view.
        if (auto* scroll = qobject_cast<QScrollArea*>(d->signing.tab)) scroll->ensureWidgetVisible(d->signing.complete);
    }
    QTest::qWait(300);  // let the last layout pass and repaint settle

    const QString output = args[outputAt + 1];
    if (!d->window->grab().save(output, "PNG")) {
        std::fprintf(stderr, "app_screenshot: cannot write %s\n", qPrintable(output));
        return 1;
    }
    std::printf("Status: %s\nSaved %s\n", qPrintable(d->status->text()), qPrintable(output));
    const QString shown = d->status->text();
    const bool done = rotate         ? shown.startsWith(QStringLiteral("Self-signed certificate rotated; "))
                      : enroll       ? shown.startsWith(QStringLiteral("CSR saved to "))
                      : mediaSigning ? shown == QStringLiteral("Media signing configuration read back from the camera.")
                      : signingEnrollment ? shown.startsWith(QStringLiteral("Send "))
                      : cleanup           ? shown == QStringLiteral("Cleanup preview refreshed.")
                                          : shown == QStringLiteral("TLS state refreshed without changing the camera.");
    d.reset();
    return done ? 0 : 1;
}
