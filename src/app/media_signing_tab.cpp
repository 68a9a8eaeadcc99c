// SPDX-License-Identifier: Apache-2.0
// The "Media signing" tab: the camera's factory and user signing identities, the user assignment and
// the per-encoder switch. Every change is followed by a fresh inspection that is shown before the
// result, and every change refuses to run for a camera or user other than the one inspected.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/desktop.h"
#include "app/gui_bridge.h"
#include "app/layout.h"
#include "app/theme.h"
#include "base/text.h"
#include "workflow/media_signing_text.h"

namespace app {

namespace {

const QString kIntroduction = QStringLiteral(
    "Media signing lets a viewer check who signed the video and whether it changed. Setup here configures the "
    "camera; video verification happens in the viewer.");
const QString kInspectBusy = QStringLiteral("Reading media signing...");
const QString kAssignBusy = QStringLiteral("Assigning media signing identity...");
const QString kRemoveBusy = QStringLiteral("Returning to factory signing...");
const QString kEncoderBusy = QStringLiteral("Updating encoder signing...");

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string trimmedText(const QLineEdit* entry) {
    return std::string(base::trimSpace(entry->text().toStdString()));
}

QComboBox* emptySelect() {
    auto* select = new QComboBox;
    select->setPlaceholderText(QStringLiteral("(Select one)"));
    select->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return select;
}

// Refills the select and its label map; nothing stays selected.
void fillSelect(QComboBox* select, std::map<QString, std::string>& values,
                const std::vector<workflow::MediaSigningChoice>& choices) {
    select->clear();
    values.clear();
    for (const auto& choice : choices) {
        const QString label = QString::fromStdString(choice.Label);
        select->addItem(label, QString::fromStdString(choice.Value));
        values[label] = choice.Value;
    }
    select->setCurrentIndex(-1);
}

// The value of the selected entry, or empty when nothing is selected.
// Note: taken from the entry, not looked up by its label: a camera that sends IDs outside the
// schema can make two labels equal ("a (b)" without alias, "a" with alias "b").
std::string selectedValue(const QComboBox* select) {
    if (select->currentIndex() < 0) return {};
    return select->currentData().toString().toStdString();
}

QFormLayout* growingForm() {
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

QHBoxLayout* buttonRow(QPushButton* first, QPushButton* second) {
    auto* row = new QHBoxLayout;
    row->addWidget(first);
    row->addWidget(second);
    row->addStretch(1);
    return row;
}

}  // namespace

void desktop::initMediaSigning() {
    auto& s = signing;
    s.status = wrappedLabel(fromView(workflow::kMediaSigningInitialStatus));
    s.path = emptySelect();
    s.encoder = emptySelect();
    s.inspect = new QPushButton(themeIcon("system-search", QStyle::SP_FileDialogContentsView),
                                QStringLiteral("Inspect media signing"));
    s.assign = new QPushButton(QStringLiteral("Assign selected path"));
    s.remove = new QPushButton(QStringLiteral("Return to factory signing"));
    s.enable = new QPushButton(QStringLiteral("Enable signing"));
    s.disable = new QPushButton(QStringLiteral("Disable signing"));
    connect(s.inspect, &QPushButton::clicked, this, [this] { inspectMediaSigning(); });
    connect(s.assign, &QPushButton::clicked, this, [this] { assignMediaSigning(); });
    connect(s.remove, &QPushButton::clicked, this, [this] { removeMediaSigning(); });
    connect(s.enable, &QPushButton::clicked, this, [this] { setMediaSigning(true); });
    connect(s.disable, &QPushButton::clicked, this, [this] { setMediaSigning(false); });
    updateMediaSigningButtons();
}

QWidget* desktop::mediaSigningTab() {
    auto& s = signing;
    // Two forms with buttons between them; one label width keeps their selects in line.
    auto* pathLabel = new QLabel(QStringLiteral("Existing certificate path"));
    auto* encoderLabel = new QLabel(QStringLiteral("Video encoder"));
    const int labelWidth = std::max(pathLabel->sizeHint().width(), encoderLabel->sizeHint().width());
    pathLabel->setMinimumWidth(labelWidth);
    encoderLabel->setMinimumWidth(labelWidth);
    auto* pathForm = growingForm();
    pathForm->addRow(pathLabel, s.path);
    auto* encoderForm = growingForm();
    encoderForm->addRow(encoderLabel, s.encoder);

    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(wrappedLabel(kIntroduction));
    column->addWidget(s.inspect, 0, Qt::AlignLeft);
    column->addWidget(s.status);
    column->addWidget(separator());
    column->addLayout(pathForm);
    column->addLayout(buttonRow(s.assign, s.remove));
    column->addLayout(encoderForm);
    column->addLayout(buttonRow(s.enable, s.disable));
    column->addWidget(separator());
    // The signing enrollment goes below this separator.
    return paddedPage(surfaceCard(card, cardColor()));
}

void desktop::updateMediaSigningButtons() {
    const auto allowed = workflow::mediaSigningActions(signing.report);
    signing.assign->setEnabled(allowed.Assign);
    signing.remove->setEnabled(allowed.Remove);
    signing.enable->setEnabled(allowed.Enable);
    signing.disable->setEnabled(allowed.Disable);
}

void desktop::renderMediaSigning(const std::string& user, const std::string& deviceInput,
                                 const workflow::MediaSigningInspection& inspection) {
    signing.report = inspection;
    signing.username = user;
    signing.deviceInput = deviceInput;
    signing.status->setText(QString::fromStdString(workflow::mediaSigningStatusText(inspection)));
    fillSelect(signing.path, signing.paths, workflow::assignableMediaSigningPaths(inspection));
    fillSelect(signing.encoder, signing.encoders, workflow::signingEncoders(inspection));
    updateMediaSigningButtons();
}

bool desktop::signingInspectionCurrent() {
    const bool current = !signing.report.DeviceURL.empty() && trimmedText(deviceURL) == signing.deviceInput &&
                         trimmedText(username) == signing.username;
    if (!current)
        showError(base::Error("inspect media signing for the selected camera first", base::ErrorKind::InvalidArgument));
    return current;
}

void desktop::runMediaSigning(const QString& busyText, MediaSigningAction action) {
    auto pending = manager();
    if (!pending) return showError(pending.error());
    std::string user = pending->options().Username;
    std::string device = pending->options().DeviceURL;
    run(busyText,
        [bridge = m_bridge, pending = std::move(*pending), action = std::move(action), user = std::move(user),
         device = std::move(device)](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            if (action)
                if (auto done = action(ctx, *mgr); !done) return base::fail(done.error());
            auto inspection = mgr->InspectMediaSigning(ctx);
            if (!inspection) return base::fail(inspection.error());
            // The view is current before the status line reports the result.
            bridge->call([&](desktop& d) { d.renderMediaSigning(user, device, *inspection); });
            return std::string(workflow::kMediaSigningReadBackMessage);
        });
}

void desktop::inspectMediaSigning() {
    runMediaSigning(kInspectBusy);
}

void desktop::assignMediaSigning() {
    if (!signingInspectionCurrent()) return;
    const std::string pathID = selectedValue(signing.path);
    if (pathID.empty())
        return showError(base::Error("select a certificate path first", base::ErrorKind::InvalidArgument));
    runMediaSigning(kAssignBusy, [pathID](const base::Context& ctx, const workflow::Manager& mgr) {
        return mgr.AssignMediaSigning(ctx, pathID);
    });
}

void desktop::removeMediaSigning() {
    if (!signingInspectionCurrent()) return;
    runMediaSigning(kRemoveBusy,
                    [pathID = signing.report.UserPathID](const base::Context& ctx, const workflow::Manager& mgr) {
                        return mgr.RemoveMediaSigning(ctx, pathID);
                    });
}

void desktop::setMediaSigning(bool enabled) {
    if (!signingInspectionCurrent()) return;
    const std::string token = selectedValue(signing.encoder);
    if (token.empty()) return showError(base::Error("select a video encoder first", base::ErrorKind::InvalidArgument));
    runMediaSigning(kEncoderBusy, [token, enabled](const base::Context& ctx, const workflow::Manager& mgr) {
        return mgr.SetMediaSigning(ctx, token, enabled);
    });
}

}  // namespace app
