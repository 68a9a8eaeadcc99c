// SPDX-License-Identifier: Apache-2.0
// The "Media signing" tab: the camera's factory and user signing identities, the user assignment,
// the per-encoder switch and the enrollment of a signing identity with the operator's CA. Every
// change is followed by a fresh inspection that is shown before the result, and every change refuses
// to run for a camera or user other than the one inspected.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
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
#include "workflow/enrollment.h"
#include "workflow/media_signing_text.h"

namespace app {

namespace {

// This introduction is shown at the top of the tab's card.
const QString kIntroduction = QStringLiteral(
    "Media signing lets a viewer check who signed the video and whether it changed. Setup here configures the "
    "camera; video verification happens in the viewer.");
// Busy texts are passed to `run` while the matching background task is in progress.
const QString kInspectBusy = QStringLiteral("Reading media signing...");
const QString kAssignBusy = QStringLiteral("Assigning media signing identity...");
const QString kRemoveBusy = QStringLiteral("Returning to factory signing...");
const QString kEncoderBusy = QStringLiteral("Updating encoder signing...");
const QString kEnrollmentIntroduction = QStringLiteral(
    "Automatic key selection prefers P-256 when the camera advertises the curve and ECDSA CSR algorithm, then falls "
    "back to RSA-2048. The private key stays on the camera. Your CA may sign either kind of camera key with an RSA or "
    "ECDSA issuer key. Close signed viewing sessions before replacing or removing a user assignment.");
const QString kBeginBusy = QStringLiteral("Preparing a signing certificate request...");
const QString kExportBusy = QStringLiteral("Exporting the saved signing request...");
const QString kCompleteBusy = QStringLiteral("Importing the signing identity...");
// These two renewal labels are compared with the select's current text to choose the key mode and
// to lock the algorithm select.
const QString kNewKey = QStringLiteral("Generate a new key");
const QString kSameKey = QStringLiteral("Reuse the assigned user key");
// These default file names are used for the output fields and the file pickers of the CSR and the
// enrollment journal.
const QString kSigningCSRFileName = QStringLiteral("camera.media-signing.csr.pem");
const QString kSigningJournalFileName = QStringLiteral("camera.media-signing.enrollment.json");

// Automatic first, then the signing key algorithms the camera can make; the automatic one selected.
void fillKeyAlgorithms(QComboBox* select, const std::vector<workflow::KeyAlgorithm>& algorithms) {
    // Only "ecc-p256" and "rsa-2048" get entries here; other algorithm names are skipped. For
    // example, {"rsa-2048", "ecc-p384"} yields Automatic and RSA-2048.
    select->clear();
    select->addItem(fromView(app::kKeyAlgorithmAutomatic));
    for (const auto& algorithm : algorithms) {
        if (algorithm == "ecc-p256") select->addItem(fromView(app::kKeyAlgorithmP256));
        if (algorithm == "rsa-2048") select->addItem(fromView(app::kKeyAlgorithmRSA2048));
    }
    select->setCurrentIndex(0);
}

QComboBox* emptySelect() {
    auto* select = new QComboBox;
    // The placeholder shows while the current index is -1, which is how `fillSelect` leaves the
    // select.
    select->setPlaceholderText(QStringLiteral("(Select one)"));
    select->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return select;
}

// Refills the select and its label map; nothing stays selected.
void fillSelect(QComboBox* select, std::map<QString, std::string>& values,
                const std::vector<workflow::MediaSigningChoice>& choices) {
    select->clear();
    // The map is cleared together with the items, so labels from a previous inspection do not
    // linger.
    values.clear();
    for (const auto& choice : choices) {
        const QString label = QString::fromStdString(choice.Label);
        select->addItem(label, QString::fromStdString(choice.Value));
        // Equal labels overwrite each other in the map, while each item still carries its own
        // value as item data.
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

// Builds and wires every control of the tab. It must run before `mediaSigningTab` lays the
// controls out. The closing update enables buttons from the still-empty report.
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

    // Before an inspection every algorithm is offered; the inspection narrows them to the camera's.
    s.keyAlgorithm = new QComboBox;
    // Before any inspection, both algorithms the select can show are offered.
    fillKeyAlgorithms(s.keyAlgorithm, {"ecc-p256", "rsa-2048"});
    s.renewalKey = new QComboBox;
    s.renewalKey->addItems({kNewKey, kSameKey});
    s.renewalKey->setCurrentIndex(0);
    s.resume = new QCheckBox(QStringLiteral("Resume preparation from the selected journal"));
    s.commonName = entryWith({}, QStringLiteral("camera signing identity"));
    s.csr = new QLineEdit(QString::fromStdString(defaultPublicOutputPath(kSigningCSRFileName.toStdString())));
    const std::string& dataDir = m_pendingJournals.places.dataDir;
    // When no data directory is known, the journal is a bare file name and so resolves against the
    // working directory.
    const QString journal = dataDir.empty() ? kSigningJournalFileName
                                            : QDir(QString::fromStdString(dataDir)).filePath(kSigningJournalFileName);
    s.journal = new QLineEdit(journal);
    // The saved-journal field starts on the same path as the journal output, so resume, export and
    // completion default to the file that preparation writes.
    s.inputJournal = new QLineEdit(journal);
    s.certificate = entryWith({}, QStringLiteral("leaf-first CA bundle including the root"));
    s.begin =
        new QPushButton(themeIcon("document-new", QStyle::SP_FileIcon), QStringLiteral("Create or resume signing CSR"));
    s.exportCSR = new QPushButton(themeIcon("document-save", QStyle::SP_DialogSaveButton),
                                  QStringLiteral("Export CSR from saved journal"));
    s.complete = new QPushButton(themeIcon("dialog-ok-apply", QStyle::SP_DialogApplyButton),
                                 QStringLiteral("Import and assign signing certificate"));
    // Changing the renewal choice or the resume box recomputes which key controls may be edited.
    connect(s.renewalKey, &QComboBox::currentIndexChanged, this, [this] { updateMediaSigningKeyControls(); });
    connect(s.resume, &QCheckBox::toggled, this, [this] { updateMediaSigningKeyControls(); });
    connect(s.begin, &QPushButton::clicked, this, [this] { beginMediaSigningEnrollment(); });
    connect(s.exportCSR, &QPushButton::clicked, this, [this] { exportMediaSigningCSR(); });
    connect(s.complete, &QPushButton::clicked, this, [this] { completeMediaSigningEnrollment(); });
    // The first call makes the initial enabled state match the default choices.
    updateMediaSigningKeyControls();
    updateMediaSigningButtons();
}

std::string mediaSigningControls::preparationJournalPath() const {
    // When resuming, the journal is read from the saved-journal field; otherwise it comes from the
    // journal output field.
    return trimmedText(resume->isChecked() ? inputJournal : journal);
}

QWidget* desktop::mediaSigningTab() {
    auto& s = signing;
    // Four forms with buttons between them; one label width keeps their fields in line.
    std::vector<QLabel*> labels;
    // Each created label is recorded so that all four forms can share one width afterwards.
    const auto label = [&labels](const char* text) {
        labels.push_back(new QLabel(QString::fromUtf8(text)));
        return labels.back();
    };
    auto* pathForm = growingForm();
    pathForm->addRow(label("Existing certificate path"), s.path);
    auto* encoderForm = growingForm();
    encoderForm->addRow(label("Video encoder"), s.encoder);
    auto* request = growingForm();
    request->addRow(label("Identity name"), s.commonName);
    request->addRow(label("Camera key"), s.keyAlgorithm);
    request->addRow(label("Renewal key"), s.renewalKey);
    request->addRow(label("CSR output"), outputPathRow(s.csr, kSigningCSRFileName));
    request->addRow(label("Journal output"), outputPathRow(s.journal, kSigningJournalFileName));
    auto* issued = growingForm();
    issued->addRow(label("Saved journal"), inputPathRow(s.inputJournal, {QStringLiteral(".json")}));
    issued->addRow(
        label("Issued certificate chain"),
        inputPathRow(s.certificate, {QStringLiteral(".pem"), QStringLiteral(".crt"), QStringLiteral(".cer")}));
    int labelWidth = 0;
    // All labels get the widest size hint. For example, hints of 120 and 160 give every label a
    // minimum width of 160.
    for (const auto* l : labels) labelWidth = std::max(labelWidth, l->sizeHint().width());
    for (auto* l : labels) l->setMinimumWidth(labelWidth);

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
    column->addWidget(wrappedLabel(kEnrollmentIntroduction));
    column->addLayout(request);
    column->addWidget(s.resume);
    column->addWidget(s.begin, 0, Qt::AlignLeft);
    column->addLayout(issued);
    column->addWidget(s.exportCSR, 0, Qt::AlignLeft);
    column->addWidget(s.complete, 0, Qt::AlignLeft);
    return paddedPage(surfaceCard(card, cardColor()));
}

void desktop::updateMediaSigningButtons() {
    // The allowed actions are derived from the last stored report. The export button is not
    // governed here and stays enabled.
    const auto allowed = workflow::mediaSigningActions(signing.report);
    signing.assign->setEnabled(allowed.Assign);
    signing.remove->setEnabled(allowed.Remove);
    signing.enable->setEnabled(allowed.Enable);
    signing.disable->setEnabled(allowed.Disable);
    signing.begin->setEnabled(allowed.Begin);
    signing.complete->setEnabled(allowed.Complete);
}

void desktop::updateMediaSigningKeyControls() {
    // A resumed preparation keeps the key its journal chose, and a reused key keeps its algorithm.
    const bool resuming = signing.resume->isChecked();
    signing.renewalKey->setEnabled(!resuming);
    // The algorithm can be picked only for a new preparation with "Generate a new key". Resuming,
    // or reusing the key, disables it.
    signing.keyAlgorithm->setEnabled(!resuming && signing.renewalKey->currentText() != kSameKey);
}

void desktop::renderMediaSigning(const std::string& user, const std::string& deviceInput,
                                 const workflow::MediaSigningInspection& inspection) {
    // The user and device recorded here are what `signingInspectionCurrent` later compares against
    // the connection fields.
    signing.report = inspection;
    signing.username = user;
    signing.deviceInput = deviceInput;
    signing.status->setText(QString::fromStdString(workflow::mediaSigningStatusText(inspection)));
    // Both selects are refilled with nothing selected, so an earlier choice must be made again
    // after each inspection.
    fillSelect(signing.path, signing.paths, workflow::assignableMediaSigningPaths(inspection));
    fillSelect(signing.encoder, signing.encoders, workflow::signingEncoders(inspection));
    fillKeyAlgorithms(signing.keyAlgorithm, inspection.KeyAlgorithms);
    updateMediaSigningButtons();
}

bool desktop::signingInspectionCurrent() {
    // An inspection counts as current only if one exists (the report's DeviceURL is not empty) and
    // the trimmed URL and username fields equal the values recorded when it was rendered.
    const bool current = !signing.report.DeviceURL.empty() && trimmedText(deviceURL) == signing.deviceInput &&
                         trimmedText(username) == signing.username;
    if (!current)
        showError(base::Error("inspect media signing for the selected camera first", base::ErrorKind::InvalidArgument));
    return current;
}

void desktop::runMediaSigning(const QString& busyText, MediaSigningAction action) {
    // The manager and the options are read on the GUI thread. User and device are copied out
    // before `pending` is moved into the task.
    auto pending = manager();
    if (!pending) return showError(pending.error());
    std::string user = pending->options().Username;
    std::string device = pending->options().DeviceURL;
    run(busyText,
        [bridge = m_bridge, pending = std::move(*pending), action = std::move(action), user = std::move(user),
         device = std::move(device)](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // An empty action, as used for Inspect, skips straight to the inspection. A failing
            // action returns before any re-inspection.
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
    // The path ID is taken from the selected item's data, so it is empty when nothing is selected.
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
    // The token comes from the encoder item's data; an empty token means no encoder is selected.
    const std::string token = selectedValue(signing.encoder);
    if (token.empty()) return showError(base::Error("select a video encoder first", base::ErrorKind::InvalidArgument));
    runMediaSigning(kEncoderBusy, [token, enabled](const base::Context& ctx, const workflow::Manager& mgr) {
        return mgr.SetMediaSigning(ctx, token, enabled);
    });
}

void desktop::beginMediaSigningEnrollment() {
    // Every input is read on the GUI thread before the task starts; the task receives copies only.
    if (!signingInspectionCurrent()) return;
    auto pending = manager();
    if (!pending) return showError(pending.error());
    const auto& s = signing;
    const std::string commonName = trimmedText(s.commonName);
    const std::string csr = trimmedText(s.csr);
    const bool resume = s.resume->isChecked();
    const std::string keyMode(s.renewalKey->currentText() == kSameKey ? workflow::kRenewalKeySame
                                                                      : workflow::kRenewalKeyNew);
    const std::string journal = s.preparationJournalPath();
    std::string algorithm;
    // An algorithm is chosen only for a fresh preparation with a new key; otherwise it stays
    // empty. The automatic label yields "auto".
    if (!resume && keyMode == workflow::kRenewalKeyNew) {
        auto chosen = selectedKeyAlgorithm(s.keyAlgorithm->currentText().toStdString(), /*allowAutomatic=*/true);
        if (!chosen) return showError(chosen.error());
        algorithm = std::move(*chosen);
    }
    // Output separation is checked on the GUI thread, before any camera work begins.
    if (auto separate = safefile::CheckSeparateOutputs(csr, journal); !separate) return showError(separate.error());
    // The preparation deadline is derived from the configured key wait.
    const auto deadline = workflow::enrollmentPrepareDeadline(pending->options().KeyTimeout);

    run(
        kBeginBusy,
        [bridge = m_bridge, store = m_pendingJournals, pending = std::move(*pending), commonName, csr, journal,
         algorithm, keyMode, resume](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // Resuming uses only the journal; the name, algorithm and key mode apply only to a new
            // preparation.
            auto prepared = resume ? mgr->ResumeMediaSigningEnrollment(ctx, journal)
                                   : mgr->BeginMediaSigningEnrollment(ctx, journal, commonName, algorithm, keyMode);
            // If keeping the prepared request fails, the task stops before the saved-journal field
            // is changed.
            if (auto kept = keepPreparedRequest(store, journal, csr, prepared); !kept) return base::fail(kept.error());
            // The saved-journal field is pointed at the journal just written, so later export and
            // completion use it by default.
            bridge->call([&journal](desktop& d) { d.signing.inputJournal->setText(QString::fromStdString(journal)); });
            return "Send " + csr + " to your CA. The signing enrollment journal is " + journal + ".";
        },
        deadline);
}

void desktop::exportMediaSigningCSR() {
    // Export needs no current inspection and opens no camera connection; it works only from the
    // journal file and the CSR path.
    const std::string journal = trimmedText(signing.inputJournal);
    const std::string csr = trimmedText(signing.csr);
    run(kExportBusy, [journal, csr](const base::Context&) -> base::Result<std::string> {
        if (auto exported = workflow::ExportMediaSigningCSR(journal, csr); !exported)
            return base::fail(exported.error());
        return "Public signing request exported to " + csr + ". No additional camera key was created.";
    });
}

void desktop::completeMediaSigningEnrollment() {
    if (!signingInspectionCurrent()) return;
    const std::string journal = trimmedText(signing.inputJournal);
    const std::string chain = trimmedText(signing.certificate);
    // Both fields are checked before a manager is created or a task is started.
    if (journal.empty() || chain.empty())
        return showError(
            base::Error("select the signing journal and issued certificate chain", base::ErrorKind::InvalidArgument));
    auto pending = manager();
    if (!pending) return showError(pending.error());
    std::string user = pending->options().Username;
    std::string device = pending->options().DeviceURL;

    run(
        kCompleteBusy,
        [bridge = m_bridge, pending = std::move(*pending), journal, chain, user = std::move(user),
         device = std::move(device)](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // The chain file is read inside the task, after the camera connection has been opened.
            auto bundle = safefile::ReadFile(chain);
            if (!bundle) return base::wrapFail("read issued certificate chain", bundle.error());
            auto inspection = mgr->CompleteMediaSigningEnrollment(ctx, journal, *bundle);
            if (!inspection) return base::fail(inspection.error());
            // The journal stays pending: cleanup retires the previous identity and then forgets it.
            bridge->call([&](desktop& d) { d.renderMediaSigning(user, device, *inspection); });
            return std::string(
                "Media signing identity assigned and verified. Review this journal on Cleanup to "
                "retire the previous customer identity safely.");
        },
        workflow::enrollmentCompleteDeadline());
}

}  // namespace app
