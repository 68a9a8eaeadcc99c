// SPDX-License-Identifier: Apache-2.0
// newDesktop: the window, its widgets in their initial state, and the layout.
#include "app/desktop.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/gui_bridge.h"
#include "app/layout.h"
#include "app/prompter.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "base/text.h"
#include "credentials/credentials.h"
#include "version/version.h"

// Resources of a static library must be registered by name from the global namespace.
static void initApplicationResources() {
    // The static flag makes the registration happen once per process, however many desktops are
    // constructed.
    static bool registered = false;
    if (registered) return;
    Q_INIT_RESOURCE(app_resources);
    registered = true;
}

namespace app {

namespace {

constexpr int kWindowWidth = 1180;
constexpr int kWindowHeight = 760;
// The left panel's share of the width: int(1180 × 0.26) gives 306 pixels on the left and 874 on
// the right.
constexpr double kLeftShare = 0.26;

const QString kInitialStatus = QStringLiteral("Discover a camera or enter its device-service URL.");
const QString kInitialOverview =
    QStringLiteral("## No camera selected\n\nConnect to read its TLS state without changing it.");

QWidget* placeholderTab() {
    return new QWidget;
}

}  // namespace

// Dependencies may arrive partly filled; each missing one is replaced by a default below, so later
// code can use them without checks.
desktop::desktop(QApplication* app, Dependencies deps)
    : application(app),
      m_settings(std::move(deps.settings)),
      m_vault(std::move(deps.vault)),
      m_prompter(std::move(deps.prompter)),
      m_clock(deps.clock),
      m_operationDeadline(deps.operationDeadline) {
    initApplicationResources();
    if (!m_settings) m_settings = std::make_shared<QSettings>();
    // A vault without a load function counts as absent and gets the system vault.
    if (!m_vault.load) m_vault = systemVault();
    if (!m_prompter) m_prompter = std::make_shared<DialogPrompter>();
    // The bridge is created with this desktop, which its calls hand to their callbacks.
    m_bridge = GuiBridge::create(this);
    // The pending-journal store gets the settings' file name and format, not the QSettings object;
    // journal places come from the dependencies when given, else from currentJournalPlaces().
    m_pendingJournals.settingsFile = m_settings->fileName();
    m_pendingJournals.settingsFormat = m_settings->format();
    m_pendingJournals.places = deps.journalPlaces ? std::move(*deps.journalPlaces) : currentJournalPlaces();

    // The lambda holds its own copy of the vault; every lookup is bounded by
    // credentials::kLookupTimeout on top of the caller's context.
    loadCredential = [vault = m_vault](const base::Context& ctx, std::string_view url, std::string_view user) {
        return vault.load(ctx.withTimeout(credentials::kLookupTimeout), url, user);
    };
    // The Return key handler calls this member, not inspect() directly.
    inspectSelectedCamera = [this] { inspect(); };

    // The window is owned here and used through the raw window pointer; the destructor resets it
    // first.
    m_window = std::make_unique<QWidget>();
    window = m_window.get();
    window->setWindowTitle(QString::fromUtf8(version::kProductName.data(), version::kProductName.size()));
    window->setWindowIcon(QIcon(QStringLiteral(":/Icon-512.png")));
    // Widgets are built before content(), because the panels place widgets created here.
    buildWidgets();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content());
    window->resize(kWindowWidth, kWindowHeight);
}

desktop::~desktop() {
    // The widgets go first, while everything their signal handlers use still exists.
    stopPasswordPrompt();
    m_window.reset();
}

void desktop::buildWidgets() {
    deviceURL = new QLineEdit;
    deviceURL->setPlaceholderText(QStringLiteral("http://camera/onvif/device_service"));
    username = new QLineEdit(QStringLiteral("admin"));
    password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(QStringLiteral("camera password"));
    // Any edit to the password stops the prompt.
    connect(password, &QLineEdit::textChanged, this, [this] { stopPasswordPrompt(); });
    connect(password, &QLineEdit::returnPressed, this, [this] {
        // Return starts an inspection only when both the password and the device URL hold
        // non-space text; otherwise it does nothing.
        const bool typed = !base::trimSpace(password->text().toStdString()).empty();
        const bool target = !base::trimSpace(deviceURL->text().toStdString()).empty();
        if (typed && target) inspectSelectedCamera();
    });

    remember = new QCheckBox(QStringLiteral("Store in OS credential vault"));
    const QString preference = QString::fromUtf8(kStoreInVaultPreference.data(), kStoreInVaultPreference.size());
    // Read with default false; each toggle is written back and synced at once.
    remember->setChecked(m_settings->value(preference, false).toBool());
    connect(remember, &QCheckBox::toggled, this, [this, preference](bool checked) {
        m_settings->setValue(preference, checked);
        m_settings->sync();
    });

    // Default key wait of 180 seconds, kept as editable text.
    keyTimeout = new QLineEdit(QStringLiteral("180"));
    status = wrappedLabel(kInitialStatus);

    activity = new QProgressBar;
    // Range 0 to 1 with value 0 gives an empty thin bar; it stays hidden until an operation shows
    // it.
    activity->setRange(0, 1);
    activity->setValue(0);
    activity->setTextVisible(false);
    activity->setMaximumHeight(6);
    QPalette bar = activity->palette();
    bar.setColor(QPalette::Highlight, themeColor("primary"));
    activity->setPalette(bar);
    activity->hide();

    devices = new QWidget;
    auto* deviceList = new QVBoxLayout(devices);
    deviceList->setContentsMargins(0, 0, 0, 0);

    overview = new MarkdownLabel;
    overview->setWordWrap(true);
    overview->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    overview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    overview->setMarkdown(kInitialOverview);

    // The password field is wrapped in a highlight frame, and the form adds the frame, not the
    // bare field.
    passwordHighlight = new HighlightFrame(password);

    inspectButton = new QPushButton(themeIcon("go-next", QStyle::SP_DialogApplyButton), QStringLiteral("Inspect TLS"));
    connect(inspectButton, &QPushButton::clicked, this, [this] { inspect(); });
    refreshButton = new QPushButton(themeIcon("view-refresh", QStyle::SP_BrowserReload), QStringLiteral("Refresh"));
    connect(refreshButton, &QPushButton::clicked, this, [this] { inspect(); });

    tabs = new QTabWidget;
    tabs->setDocumentMode(true);
    // Tab contents are built in this order; later tabs replace their placeholders.
    overviewTab = overviewTabContent();
    enrollTab = enrollmentTabContent();
    cleanupTab = cleanupTabContent();
    // Media signing state must be ready before its tab is built.
    initMediaSigning();
    signing.tab = mediaSigningTab();
    selfSignedTab = selfSignedTabContent();
    // The Verify tab is an empty widget.
    QWidget* verifyTab = placeholderTab();
    // Tabs are added in display order, which differs from the build order above.
    tabs->addTab(overviewTab, QStringLiteral("Overview"));
    tabs->addTab(selfSignedTab, QStringLiteral("Self-signed setup"));
    tabs->addTab(enrollTab, QStringLiteral("CA enrollment and rotation"));
    tabs->addTab(signing.tab, QStringLiteral("Media signing"));
    tabs->addTab(verifyTab, QStringLiteral("Verify"));
    tabs->addTab(cleanupTab, QStringLiteral("Cleanup"));
}

QWidget* desktop::content() {
    auto* split = new QSplitter(Qt::Horizontal);
    split->addWidget(leftPanel());
    split->addWidget(rightPanel());
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    // Initial sizes are 306 and 874 pixels; the 26:74 stretch factors keep that proportion as the
    // window resizes.
    const int left = static_cast<int>(kWindowWidth * kLeftShare);
    split->setSizes({left, kWindowWidth - left});
    split->setStretchFactor(0, 26);
    split->setStretchFactor(1, 74);
    return split;
}

QWidget* desktop::leftPanel() {
    auto* top = new QWidget;
    auto* heading = new QVBoxLayout(top);
    heading->setContentsMargins(0, 0, 0, 0);
    heading->addWidget(boldLabel(QStringLiteral("ORBELIN")));
    heading->addWidget(boldLabel(QStringLiteral("Vestrel")));
    heading->addWidget(separator());

    auto* cameras = new QWidget;
    auto* cameraList = new QVBoxLayout(cameras);
    cameraList->setContentsMargins(0, 0, 0, 0);
    cameraList->addWidget(boldLabel(QStringLiteral("CAMERAS")));
    cameraList->addWidget(devices);
    cameraList->addStretch(1);

    auto* bottom = new QWidget;
    auto* bottomColumn = new QVBoxLayout(bottom);
    bottomColumn->setContentsMargins(0, 0, 0, 0);
    bottomColumn->addWidget(connectionCard());
    bottomColumn->addWidget(activity);
    bottomColumn->addWidget(separator());
    bottomColumn->addWidget(status);

    auto* panel = new QWidget;
    auto* border = new QVBoxLayout(panel);
    border->setContentsMargins(0, 0, 0, 0);
    border->addWidget(top);
    border->addWidget(verticalScroll(cameras), 1);
    border->addWidget(bottom);
    return surfaceCard(panel, panelColor());
}

QWidget* desktop::connectionCard() {
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(boldLabel(QStringLiteral("CONNECT")));
    auto* form = new QFormLayout;
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("Device URL"), deviceURL);
    form->addRow(QStringLiteral("Username"), username);
    // The highlight frame holding the password field takes the row, so the highlight can be shown
    // around it.
    form->addRow(QStringLiteral("Password"), passwordHighlight);
    form->addRow(QStringLiteral("Key wait (seconds)"), keyTimeout);
    column->addLayout(form);
    column->addWidget(remember);
    column->addWidget(inspectButton);
    return surfaceCard(card, cardColor());
}

QWidget* desktop::rightPanel() {
    auto* titles = new QWidget;
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->addWidget(boldLabel(QStringLiteral("Camera security workspace")));
    titleColumn->addWidget(
        new QLabel(QStringLiteral("Inspect first, change one identity at a time, verify before cleanup.")));

    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(titles);
    row->addStretch(1);
    row->addWidget(refreshButton);

    auto* panel = new QWidget;
    auto* border = new QVBoxLayout(panel);
    border->setContentsMargins(kThemePadding, kThemePadding, kThemePadding, kThemePadding);
    border->addWidget(surfaceCard(header, cardColor()));
    border->addWidget(tabs, 1);
    return panel;
}

QWidget* desktop::overviewTabContent() {
    auto* padded = new QWidget;
    auto* column = new QVBoxLayout(padded);
    column->setContentsMargins(kThemePadding, kThemePadding, kThemePadding, kThemePadding);
    column->addWidget(surfaceCard(overview, cardColor()));
    column->addStretch(1);
    return verticalScroll(padded);
}

QWidget* desktop::surfaceCard(QWidget* content, const QColor& fill) {
    // Every card is a SurfaceCard holding the content on the given fill colour.
    return new SurfaceCard(content, fill);
}

QLabel* desktop::wrappedLabel(const QString& text) {
    auto* label = new QLabel;
    // Error and camera texts are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

}  // namespace app
