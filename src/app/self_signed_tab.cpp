// SPDX-License-Identifier: Apache-2.0
// The Self-signed tab: create, renew or verify a self-signed HTTPS identity made on the camera, or
// adopt the certificate it already presents.
#include <algorithm>
#include <cstdint>
#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/desktop.h"
#include "app/form_values.h"
#include "app/gui_bridge.h"
#include "app/layout.h"
#include "app/theme.h"
#include "base/bytes.h"
#include "base/text.h"
#include "safefile/safefile.h"
#include "trust/certificate.h"
#include "workflow/self_signed.h"

namespace app {

namespace {

// Status texts shown while each background task runs, and the file name offered for the export
// path.
const QString kSelfSignedBusy = QStringLiteral("Preparing a new self-signed identity...");
const QString kAdoptBusy = QStringLiteral("Verifying the assigned certificate before adoption...");
const QString kExportFileName = QStringLiteral("camera-certificate.pem");

// An out-of-range number stays out of range for the workflow's checks instead of wrapping.
int clampToInt(std::int64_t value) {
    // For example, 5000000000 becomes 2147483647 and -5000000000 becomes -2147483648.
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Parses the entry's text with optionalInteger and the given fallback; a parse failure is wrapped
// with the field's name so the operator sees which entry was wrong.
base::Result<int> formInteger(const QLineEdit* entry, std::int64_t fallback, std::string_view name) {
    auto value = optionalInteger(entry->text().toStdString(), fallback);
    if (!value) return base::fail(base::Error::wrap(name, value.error()));
    return clampToInt(*value);
}

}  // namespace

QWidget* desktop::selfSignedTabContent() {
    // The fields created here are desktop members that selfSigned reads when its button is
    // clicked, so this method must run before either action.
    selfKeyAlgorithm = new QComboBox;
    for (auto label :
         {kKeyAlgorithmAutomatic, kKeyAlgorithmRSA2048, kKeyAlgorithmRSA3072, kKeyAlgorithmP256, kKeyAlgorithmP384})
        selfKeyAlgorithm->addItem(fromView(label));
    // The placeholder shows only when no item is selected; Automatic is added first, so index 0
    // selects it from the start.
    selfKeyAlgorithm->setPlaceholderText(QStringLiteral("(Select one)"));
    selfKeyAlgorithm->setCurrentIndex(0);
    selfCommonName = entryWith({}, QStringLiteral("defaults to camera host"));
    selfSANs = entryWith({}, QStringLiteral("camera.example.internal, 192.0.2.10"));
    // These defaults match the fallbacks 365 and 30 passed to formInteger in selfSigned.
    selfValidDays = entryWith(QStringLiteral("365"), {});
    selfRenewDays = entryWith(QStringLiteral("30"), {});
    // Starts empty; selfSigned parses it with the fallback 0.
    selfHTTPSPort = entryWith({}, QStringLiteral("camera default"));
    selfExportPath = entryWith({}, QStringLiteral("optional public PEM output"));
    // Both checkboxes start unchecked; their states go into the request as ForceRenewal and
    // RequireSANs.
    selfForceRenew = new QCheckBox(QStringLiteral("Replace the active self-signed certificate now"));
    selfRequireSAN = new QCheckBox(QStringLiteral("Reject cameras that omit requested SANs"));
    selfSignedButton =
        new QPushButton(themeIcon("confirm", QStyle::SP_DialogApplyButton), QStringLiteral("Create, renew, or verify"));
    adoptButton =
        new QPushButton(themeIcon("login", QStyle::SP_DialogOkButton), QStringLiteral("Adopt current certificate"));
    // Connected with the desktop as context, so clicks after it is destroyed call nothing.
    connect(selfSignedButton, &QPushButton::clicked, this, [this] { selfSigned(); });
    connect(adoptButton, &QPushButton::clicked, this, [this] { adoptCurrent(); });

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("Common name"), selfCommonName);
    form->addRow(QStringLiteral("New camera key"), selfKeyAlgorithm);
    form->addRow(QStringLiteral("DNS names / IPs"), selfSANs);
    form->addRow(QStringLiteral("Valid days"), selfValidDays);
    form->addRow(QStringLiteral("Renew within days"), selfRenewDays);
    form->addRow(QStringLiteral("HTTPS port"), selfHTTPSPort);
    // outputPathRow pairs the export entry with kExportFileName as the proposed file name.
    form->addRow(QStringLiteral("Export certificate"), outputPathRow(selfExportPath, kExportFileName));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(selfSignedButton);
    buttons->addWidget(adoptButton);
    buttons->addStretch(1);

    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(boldLabel(QStringLiteral("Manage a self-signed camera identity")));
    column->addWidget(wrappedLabel(QStringLiteral(
        "For a private camera network. A healthy active self-signed certificate is verified, one near expiry is "
        "replaced atomically, and a camera without an assignment receives a new identity. The key choice applies "
        "when creating a replacement. HTTP stays enabled.")));
    column->addLayout(form);
    column->addWidget(selfForceRenew);
    column->addWidget(selfRequireSAN);
    column->addLayout(buttons);
    return paddedPage(surfaceCard(card, cardColor()));
}

void desktop::selfSigned() {
    // Every form value is checked before any work starts; the first failure is shown and run is
    // never called, so nothing is sent to the camera.
    auto pending = manager();
    if (!pending) return showError(pending.error());
    auto validDays = formInteger(selfValidDays, 365, "valid days");
    if (!validDays) return showError(validDays.error());
    auto renewDays = formInteger(selfRenewDays, 30, "renew within days");
    if (!renewDays) return showError(renewDays.error());
    auto port = formInteger(selfHTTPSPort, 0, "HTTPS port");
    if (!port) return showError(port.error());
    auto algorithm = selectedKeyAlgorithm(selfKeyAlgorithm->currentText().toStdString(), /*allowAutomatic=*/true);
    if (!algorithm) return showError(algorithm.error());

    workflow::SelfSignedRequest request;
    request.Algorithm = std::move(*algorithm);
    request.CommonName = trimmedText(selfCommonName);
    request.SANs = splitCSV(selfSANs->text().toStdString());
    request.ValidDays = *validDays;
    request.RenewBeforeDays = *renewDays;
    request.HTTPSPort = *port;
    request.ForceRenewal = selfForceRenew->isChecked();
    request.RequireSANs = selfRequireSAN->isChecked();
    const std::string exportPath = trimmedText(selfExportPath);
    // The deadline is taken from the manager's KeyTimeout here, before pending is moved into the
    // task.
    const auto deadline = workflow::selfSignedDeadline(pending->options().KeyTimeout);

    run(
        kSelfSignedBusy,
        [this, bridge = m_bridge, vault = m_vault, pending = std::move(*pending), request = std::move(request),
         exportPath](const base::Context& ctx) -> base::Result<std::string> {
            // The manager is opened inside the task, under its context and deadline.
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // The callback asks the operator through confirmFingerprint, which blocks this task
            // until the answer and gives false when reached on the GUI thread.
            auto result = mgr->SelfSigned(
                ctx, request,
                [this](const trust::Certificate& c, workflow::CertificateOrigin) { return confirmFingerprint(c); });
            if (!result) return base::fail(result.error());
            // The overview is rendered before the pin and export steps, whose failures only add to
            // the message.
            bridge->call([&result](desktop& d) { d.renderInspection(result->Inspection); });

            std::string message =
                "Self-signed certificate " + result->Action + "; HTTPS verified at " + result->HTTPSURL;
            // Warnings are joined with spaces after a single "Warning:" prefix.
            if (!result->Warnings.empty()) message += ". Warning: " + base::join(result->Warnings, " ");
            const auto& used = mgr->options();
            // The pin is saved with both the configured device URL and the verified HTTPS URL; a
            // failure is appended to the message rather than failing the task.
            if (auto saved = savePinForEndpoints(ctx, vault, used.DeviceURL, result->HTTPSURL, used.Username,
                                                 result->Certificate.DER);
                !saved)
                message +=
                    ". The certificate is verified, but its OS-vault pin could not be saved: " + saved.error().text();
            // Only the public certificate is exported, PEM-encoded from its DER; an empty path
            // skips the export, and a write failure is only appended to the message.
            if (!exportPath.empty()) {
                const std::string pem = trust::EncodePEM(result->Certificate.DER);
                if (auto written = safefile::WritePublic(exportPath, base::asBytes(pem)); !written)
                    message += ". Public-certificate export failed: " + written.error().text();
                else
                    message += ". Public certificate saved to " + exportPath;
            }
            return message;
        },
        deadline);
}

void desktop::adoptCurrent() {
    // Unlike selfSigned, no form fields are read; only the connection settings from manager() are
    // used.
    auto pending = manager();
    if (!pending) return showError(pending.error());

    run(
        kAdoptBusy,
        [this, bridge = m_bridge, vault = m_vault,
         pending = std::move(*pending)](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // The same fingerprint callback as in selfSigned; the origin argument is ignored here
            // too.
            auto result = mgr->AdoptCurrent(ctx, [this](const trust::Certificate& c, workflow::CertificateOrigin) {
                return confirmFingerprint(c);
            });
            if (!result) return base::fail(result.error());
            const auto& used = mgr->options();
            // A pin failure returns its text as a successful result and skips rendering the
            // inspection below.
            if (auto saved = savePinForEndpoints(ctx, vault, used.DeviceURL, result->HTTPSURL, used.Username,
                                                 result->Certificate.DER);
                !saved)
                return "The certificate was verified but its pin could not be saved: " + saved.error().text();
            // The overview is refreshed only after the pin is saved.
            bridge->call([&result](desktop& d) { d.renderInspection(result->Inspection); });
            return std::string("The current certificate is verified and adopted without changing the camera.");
        },
        workflow::adoptDeadline());
}

}  // namespace app
