// SPDX-License-Identifier: Apache-2.0
// The "CA enrollment and rotation" tab: the camera makes a key and a signing request for the
// operator's CA, and later the chain the CA issued is validated, activated and verified. The journal
// file is the only link between the two steps.
#include <algorithm>
#include <cstdint>
#include <limits>

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/app_paths.h"
#include "app/desktop.h"
#include "app/form_values.h"
#include "app/gui_bridge.h"
#include "app/layout.h"
#include "app/pending_journals.h"
#include "app/theme.h"
#include "base/bytes.h"
#include "base/text.h"
#include "safefile/safefile.h"
#include "trust/certificate.h"
#include "workflow/enrollment.h"

namespace app {

namespace {

// Shown on the status line while the background task runs.
const QString kBeginBusy = QStringLiteral("Creating a camera-held key and CSR...");
const QString kCompleteBusy = QStringLiteral("Validating the CA certificate against the saved CSR...");
// Used both for the default CSR path and as the file name "Choose folder" appends.
const QString kCSRFileName = QStringLiteral("camera.csr.pem");
// Placeholder only; the field is split on commas by `splitCSV`.
const QString kSANsExample = QStringLiteral("camera.example.internal, 192.0.2.10");

// A bold title, a wrapped explanation, the form and the button, on a card.
QWidget* enrollmentCard(const QString& title, const QString& explanation, QFormLayout* form, QPushButton* button) {
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(boldLabel(title));
    column->addWidget(desktop::wrappedLabel(explanation));
    column->addLayout(form);
    column->addWidget(button, 0, Qt::AlignLeft);
    return desktop::surfaceCard(card, cardColor());
}

QFormLayout* growingForm() {
    auto* form = new QFormLayout;
    // Lets entries and path rows stretch to the card's width instead of keeping their size hints.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

}  // namespace

// Creates the widgets `beginEnrollment` and `completeEnrollment` read, so it must run before
// either button can be pressed.
QWidget* desktop::enrollmentTabContent() {
    enrollCommonName = entryWith({}, QStringLiteral("defaults to camera host"));
    enrollSANs = entryWith({}, kSANsExample);
    enrollHTTPSPort = entryWith({}, QStringLiteral("camera default"));
    enrollKeyAlgorithm = new QComboBox;
    // The CA decides what it accepts, so there is no automatic choice here.
    for (auto label : {kKeyAlgorithmRSA2048, kKeyAlgorithmRSA3072, kKeyAlgorithmP256, kKeyAlgorithmP384})
        enrollKeyAlgorithm->addItem(fromView(label));
    // The placeholder appears only when no item is selected; selecting index 0 preselects the
    // first listed algorithm.
    enrollKeyAlgorithm->setPlaceholderText(QStringLiteral("(Select one)"));
    enrollKeyAlgorithm->setCurrentIndex(0);
    csrPath = new QLineEdit(QString::fromStdString(defaultPublicOutputPath(kCSRFileName.toStdString())));
    // Both journal entries start on the same default path, so step 2 finds the journal written by
    // step 1 without browsing.
    journalOutputPath = new QLineEdit(QString::fromStdString(m_pendingJournals.places.defaultPath));
    journalInputPath = new QLineEdit(QString::fromStdString(m_pendingJournals.places.defaultPath));
    certPath = entryWith({}, QStringLiteral("leaf-first PEM bundle from your CA"));
    beginEnrollmentButton =
        new QPushButton(themeIcon("document-new", QStyle::SP_FileIcon), QStringLiteral("Create key and CSR"));
    completeEnrollmentButton = new QPushButton(themeIcon("dialog-ok-apply", QStyle::SP_DialogApplyButton),
                                               QStringLiteral("Validate, activate, and verify"));
    connect(beginEnrollmentButton, &QPushButton::clicked, this, [this] { beginEnrollment(); });
    connect(completeEnrollmentButton, &QPushButton::clicked, this, [this] { completeEnrollment(); });

    auto* request = growingForm();
    request->addRow(QStringLiteral("Common name"), enrollCommonName);
    request->addRow(QStringLiteral("DNS names / IPs"), enrollSANs);
    request->addRow(QStringLiteral("HTTPS port"), enrollHTTPSPort);
    request->addRow(QStringLiteral("Camera key"), enrollKeyAlgorithm);
    request->addRow(QStringLiteral("CSR output"), outputPathRow(csrPath, kCSRFileName));
    request->addRow(QStringLiteral("Journal"), outputPathRow(journalOutputPath, fromView(kJournalFileName)));

    auto* issued = growingForm();
    issued->addRow(QStringLiteral("Journal"), inputPathRow(journalInputPath, {QStringLiteral(".json")}));
    issued->addRow(QStringLiteral("CA certificate"),
                   inputPathRow(certPath, {QStringLiteral(".pem"), QStringLiteral(".crt"), QStringLiteral(".cer"),
                                           QStringLiteral(".der")}));

    auto* cards = new QWidget;
    auto* column = new QVBoxLayout(cards);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(
        enrollmentCard(QStringLiteral("1. Export a signing request"),
                       QStringLiteral("Vestrel creates the private key on the camera. Send only the CSR to your CA."),
                       request, beginEnrollmentButton));
    column->addWidget(enrollmentCard(QStringLiteral("2. Import what the CA issued"),
                                     QStringLiteral("Select the saved journal and a leaf-first PEM bundle. Rotation "
                                                    "uses the camera's atomic assignment operation."),
                                     issued, completeEnrollmentButton));
    return paddedPage(cards);
}

// Every check below reports through `showError` and returns before `run`, so invalid input never
// starts a camera operation.
void desktop::beginEnrollment() {
    auto pending = manager();
    if (!pending) return showError(pending.error());
    // The 0 is the value used when the field is left blank.
    auto port = optionalInteger(enrollHTTPSPort->text().toStdString(), 0);
    if (!port) return showError(base::Error::wrap("HTTPS port", port.error()));
    // Without the automatic choice, a label other than the four listed fails here.
    auto algorithm = selectedKeyAlgorithm(enrollKeyAlgorithm->currentText().toStdString(), /*allowAutomatic=*/false);
    if (!algorithm) return showError(algorithm.error());

    workflow::EnrollmentRequest request;
    request.CommonName = trimmedText(enrollCommonName);
    request.SANs = splitCSV(enrollSANs->text().toStdString());
    // Out of range stays out of range (the workflow refuses it) instead of wrapping into a port.
    request.HTTPSPort = static_cast<int>(
        std::clamp<std::int64_t>(*port, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    request.Algorithm = std::move(*algorithm);

    const std::string csr = trimmedText(csrPath);
    const std::string journal = trimmedText(journalOutputPath);
    if (csr.empty() || journal.empty())
        return showError(base::Error("CSR and journal paths are required", base::ErrorKind::InvalidArgument));
    // Checked on the GUI thread, so a path conflict is reported without contacting the camera.
    if (auto separate = safefile::CheckSeparateOutputs(csr, journal); !separate) return showError(separate.error());
    // The deadline is derived from the form's key timeout, since the wait for the camera to
    // generate its key runs inside this operation.
    const auto deadline = workflow::enrollmentPrepareDeadline(pending->options().KeyTimeout);

    // The pending-journal store is captured by copy; the header allows a copy to go to any thread.
    run(
        kBeginBusy,
        [store = m_pendingJournals, pending = std::move(*pending), request = std::move(request), csr,
         journal](const base::Context& ctx) -> base::Result<std::string> {
            // The vault lookups happen here, on the background task, not on the GUI thread.
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // `keepPreparedRequest` takes the result of `BeginEnrollment` together with the
            // journal and CSR paths; any failure it returns ends the operation.
            if (auto kept = keepPreparedRequest(store, journal, csr, mgr->BeginEnrollment(ctx, journal, request));
                !kept)
                return base::fail(kept.error());
            return "CSR saved to " + csr + ". The resumable journal is " + journal + ".";
        },
        deadline);
}

void desktop::completeEnrollment() {
    auto pending = manager();
    if (!pending) return showError(pending.error());
    const std::string journal = trimmedText(journalInputPath);
    const std::string chain = trimmedText(certPath);
    if (journal.empty() || chain.empty())
        return showError(
            base::Error("journal and CA certificate paths are required", base::ErrorKind::InvalidArgument));

    run(
        kCompleteBusy,
        [this, bridge = m_bridge, vault = m_vault, store = m_pendingJournals, pending = std::move(*pending), journal,
         chain](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // The chain file is read on the background task, after the Manager has opened.
            auto bundle = safefile::ReadFile(chain);
            if (!bundle) return base::wrapFail("read CA certificate", bundle.error());
            workflow::EnrollmentRequest request;
            // This blocks the task until the operator answers, with no time limit of its own.
            request.ConfirmFingerprint = [this](const trust::Certificate& c, workflow::CertificateOrigin) {
                return confirmFingerprint(c);
            };
            auto result = mgr->CompleteEnrollment(ctx, journal, *bundle, request);
            if (!result) return base::fail(result.error());
            // The journal leaves the pending list only after a successful completion, so a failed
            // attempt keeps it listed.
            forgetPendingJournal(store, journal);
            // The overview shows the new identity before the status line says so.
            bridge->call([&result](desktop& d) { d.renderInspection(result->Inspection); });

            std::string message = "Issued identity activated and verified at " + result->HTTPSURL;
            const auto& used = mgr->options();
            // A failed pin save does not fail the operation; the certificate is already active and
            // verified, so only the message reports it.
            if (auto saved = savePinForEndpoints(ctx, vault, used.DeviceURL, result->HTTPSURL, used.Username,
                                                 result->Certificate.DER);
                !saved)
                message +=
                    ". The certificate is verified, but its OS-vault pin could not be saved: " + saved.error().text();
            return message;
        },
        workflow::enrollmentCompleteDeadline());
}

}  // namespace app
