// SPDX-License-Identifier: Apache-2.0
// The one application object: the main window, the connection form and the shell services every tab
// uses (the operation runner, form reading, error reporting, path rows).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <QAbstractAnimation>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/pending_journals.h"
#include "app/vault.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "trust/certificate.h"
#include "workflow/adopt.h"
#include "workflow/cleanup.h"
#include "workflow/inspection.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"

class QApplication;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QTabWidget;
class QVBoxLayout;
class QWidget;

namespace app {

class MarkdownLabel;

class GuiBridge;
class HighlightFrame;
class Prompter;

inline constexpr std::string_view kApplicationId = "org.orbelin.vestrel";
inline constexpr auto kOperationDeadline = workflow::kOperationDeadline;
inline constexpr std::string_view kStoreInVaultPreference = "credentials.store-in-vault";

// The Media signing tab's widgets and the inspection they show. GUI thread only.
struct mediaSigningControls {
    QWidget* tab = nullptr;
    QLabel* status = nullptr;
    QComboBox* path = nullptr;     // assignable certification paths (display labels)
    QComboBox* encoder = nullptr;  // video encoders (display labels)
    QPushButton* inspect = nullptr;
    QPushButton* assign = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* enable = nullptr;
    QPushButton* disable = nullptr;
    // Enrollment of a signing identity with the operator's CA.
    QComboBox* keyAlgorithm = nullptr;  // algorithm of a new signing key (display labels)
    QComboBox* renewalKey = nullptr;    // "Generate a new key" or "Reuse the assigned user key"
    QLineEdit* commonName = nullptr;
    QLineEdit* csr = nullptr;           // CSR output path
    QLineEdit* journal = nullptr;       // journal output path of a new enrollment
    QLineEdit* inputJournal = nullptr;  // saved journal: resume, export, complete
    QLineEdit* certificate = nullptr;   // issued certificate chain file
    QCheckBox* resume = nullptr;        // "Resume preparation from the selected journal"
    QPushButton* begin = nullptr;
    QPushButton* complete = nullptr;
    QPushButton* exportCSR = nullptr;         // needs no inspection, so always enabled
    std::map<QString, std::string> paths;     // label to certification path ID
    std::map<QString, std::string> encoders;  // label to configuration token
    workflow::MediaSigningInspection report;  // the last rendered inspection
    std::string username;                     // the form's username when it was read (trimmed)
    std::string deviceInput;                  // the form's device URL when it was read (trimmed)

    // The saved journal when resuming, else the journal output; trimmed.
    [[nodiscard]] std::string preparationJournalPath() const;
};

// What `connection` reads from the form.
struct desktopConnection {
    std::string deviceURL;  // trimmed
    std::string username;   // trimmed
    std::string password;   // as typed (or as stored in the vault)
    base::Bytes pinDER;     // empty when no pin is stored
};

// A Manager as far as the GUI thread can build it. The vault lookups wait for the operation on the
// background task (`open`), so a slow or locked vault never freezes the window, and a press while
// another operation runs is refused before the vault is asked.
class PendingManager {
  public:
    // The form's options: the password as typed (possibly empty), no pin yet.
    [[nodiscard]] const workflow::Options& options() const { return m_options; }
    // Background task: a blank password is taken from the vault (and put into the password entry),
    // the stored pin is loaded, each lookup bounded by credentials::kLookupTimeout; a vault that
    // cannot be read counts as nothing stored. Fails with the password-required error
    // ("camera password is required") when there is still no password.
    [[nodiscard]] base::Result<workflow::Manager> open(const base::Context& ctx) const;

  private:
    friend class desktop;
    workflow::Options m_options;
    Vault m_vault;
    std::shared_ptr<GuiBridge> m_bridge;
};

// A camera operation: runs on a background task with the runner's context and returns the message
// for the status line. It must not touch widgets; GuiBridge hands work to the GUI thread.
using Operation = std::function<base::Result<std::string>(const base::Context&)>;

// Background tasks of the runner that have not finished yet (process-wide).
[[nodiscard]] int runningTasks();

class desktop final : public QObject {
    Q_OBJECT

  public:
    struct Dependencies {
        std::shared_ptr<QSettings> settings;  // the preference store
        Vault vault;                          // empty functions: the OS credential vault
        std::shared_ptr<Prompter> prompter;   // null: Qt's dialogs
        const base::Clock* clock = nullptr;   // handed to every Manager; null: the system clock
        base::Duration operationDeadline = kOperationDeadline;
        std::optional<JournalPlaces> journalPlaces;  // null: currentJournalPlaces()
    };

    // newDesktop: the window titled "Orbelin Vestrel" at 1180 by 760 with every widget in its initial
    // state. Not shown yet. GUI thread.
    desktop(QApplication* application, Dependencies dependencies);
    ~desktop() override;
    desktop(const desktop&) = delete;
    desktop& operator=(const desktop&) = delete;

    // The record's fields. Widgets belong to `window`.
    QApplication* application = nullptr;
    QWidget* window = nullptr;
    QTabWidget* tabs = nullptr;
    QWidget* overviewTab = nullptr;
    QWidget* selfSignedTab = nullptr;
    QWidget* enrollTab = nullptr;
    QWidget* cleanupTab = nullptr;
    mediaSigningControls signing;
    QLineEdit* deviceURL = nullptr;
    QLineEdit* username = nullptr;
    QLineEdit* password = nullptr;
    QCheckBox* remember = nullptr;
    QLineEdit* keyTimeout = nullptr;
    QLabel* status = nullptr;
    QProgressBar* activity = nullptr;
    QWidget* devices = nullptr;
    MarkdownLabel* overview = nullptr;
    HighlightFrame* passwordHighlight = nullptr;
    QPointer<QAbstractAnimation> passwordAnimation;
    QPushButton* inspectButton = nullptr;
    QPushButton* refreshButton = nullptr;

    // Self-signed tab.
    QComboBox* selfKeyAlgorithm = nullptr;
    QLineEdit* selfCommonName = nullptr;
    QLineEdit* selfSANs = nullptr;
    QLineEdit* selfValidDays = nullptr;
    QLineEdit* selfRenewDays = nullptr;
    QLineEdit* selfHTTPSPort = nullptr;
    QLineEdit* selfExportPath = nullptr;
    QCheckBox* selfForceRenew = nullptr;
    QCheckBox* selfRequireSAN = nullptr;
    QPushButton* selfSignedButton = nullptr;
    QPushButton* adoptButton = nullptr;

    // Enrollment tab.
    QLineEdit* enrollCommonName = nullptr;
    QLineEdit* enrollSANs = nullptr;
    QLineEdit* enrollHTTPSPort = nullptr;
    QComboBox* enrollKeyAlgorithm = nullptr;
    QLineEdit* csrPath = nullptr;
    QLineEdit* journalOutputPath = nullptr;
    QLineEdit* journalInputPath = nullptr;
    QLineEdit* certPath = nullptr;
    QPushButton* beginEnrollmentButton = nullptr;
    QPushButton* completeEnrollmentButton = nullptr;

    // Cleanup tab, assignment removal. The plan is read and written on the GUI thread only.
    QLabel* assignmentText = nullptr;
    workflow::AssignmentRemovalPlan assignmentPlan;
    QPushButton* previewAssignmentsButton = nullptr;
    QPushButton* removeAssignmentsButton = nullptr;
    // Cleanup tab, unused objects. The plan is read and written on the GUI thread only.
    QLineEdit* cleanupJournal = nullptr;
    QLabel* cleanupText = nullptr;
    workflow::CleanupPlan cleanupPlan;
    QPushButton* previewCleanupButton = nullptr;
    QPushButton* applyCleanupButton = nullptr;
    // The vault's password lookup. It blocks: call it from a background task, never the GUI thread.
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view deviceURL,
                                            std::string_view username)>
        loadCredential;
    std::function<void()> inspectSelectedCamera;

    // Starts `operation` on a background task under `deadline` (default: the operation deadline),
    // unless one is running (then only the status says so). Shows `busyText` and the activity bar
    // until the result comes back; a failure shows "Operation failed: <error>" and the error dialog.
    // True when started.
    bool run(const QString& busyText, Operation operation, std::optional<base::Duration> deadline = std::nullopt);
    [[nodiscard]] bool busy() const;

    // A Manager for the form, to be opened by the operation, or the form's error. Progress lines go
    // to the status label. GUI thread; the vault is not asked here.
    [[nodiscard]] base::Result<PendingManager> manager();
    // The trimmed form with the password as typed and no pin; PendingManager::open asks the vault.
    // Fails with "device URL and username are required". GUI thread.
    [[nodiscard]] base::Result<desktopConnection> connection();
    // Reports a failure that happened before an operation started; the password-required error
    // (also when an operation returns it) highlights the password field instead of a dialog.
    void showError(const base::Error& error);
    void promptForPassword();
    void stopPasswordPrompt();
    void setStatus(const QString& text);

    // A row with the entry and a "Choose folder" button that fills in <folder>/<fileName>.
    [[nodiscard]] QWidget* outputPathRow(QLineEdit* entry, const QString& fileName);
    // A row with the entry and a "Browse" button for files with these extensions (".pem", ...).
    [[nodiscard]] QWidget* inputPathRow(QLineEdit* entry, const QStringList& extensions);
    [[nodiscard]] static QWidget* surfaceCard(QWidget* content, const QColor& fill);
    [[nodiscard]] static QLabel* wrappedLabel(const QString& text);

    // The "Inspect TLS" action: reads the form, inspects on the runner, shows the overview and
    // stores the password when asked to.
    void inspect();
    // Replaces the overview page with the inspection's. GUI thread.
    void renderInspection(const workflow::Inspection& inspection);
    // renderInspection, then brings the Overview tab to the front. GUI thread.
    void showInspectionOverview(const workflow::Inspection& inspection);

    // For background tasks (the desktop lives as long as the process):
    // Inspects and renders the result on the GUI thread, waiting for it, without changing the tab.
    // On failure the page stays as it was.
    [[nodiscard]] base::Result<void> refreshInspectionInPlace(const base::Context& ctx,
                                                              const workflow::Manager& manager) const;
    // Asks the operator to confirm the certificate's fingerprint and waits, without a time limit, for
    // the answer. False when declined or when the window went away. Never call on the GUI thread.
    [[nodiscard]] bool confirmFingerprint(const trust::Certificate& certificate) const;

    // Self-signed tab: "Create, renew, or verify" and "Adopt current certificate". GUI thread.
    void selfSigned();
    void adoptCurrent();
    // Enrollment tab: "Create key and CSR" and "Validate, activate, and verify". GUI thread.
    void beginEnrollment();
    void completeEnrollment();
    // The pending-journal list in this desktop's preference store; a copy may go to any thread.
    [[nodiscard]] const PendingJournalStore& pendingJournals() const { return m_pendingJournals; }
    // Cleanup tab: "Preview assignment removal" and "Remove previewed assignments". GUI thread.
    void previewAssignmentRemoval();
    void applyAssignmentRemoval();
    // Cleanup tab: "Preview cleanup" and "Apply reviewed cleanup". GUI thread.
    void previewCleanup();
    void applyCleanup();

    // Media signing tab. GUI thread.
    // Shows the inspection read for this username and device URL: status, selects (cleared) and
    // button states.
    void renderMediaSigning(const std::string& username, const std::string& deviceInput,
                            const workflow::MediaSigningInspection& inspection);
    // True when the last rendered inspection was read for the camera and user now in the form;
    // otherwise reports "inspect media signing for the selected camera first".
    [[nodiscard]] bool signingInspectionCurrent();
    // A camera change for the Media signing tab; runs on the background task.
    using MediaSigningAction = std::function<base::Result<void>(const base::Context&, const workflow::Manager&)>;
    // Runs the action, if any, then inspects again and renders that before the message is shown.
    void runMediaSigning(const QString& busyText, MediaSigningAction action = nullptr);
    // "Inspect media signing", "Assign selected path", "Return to factory signing", "Enable signing"
    // and "Disable signing".
    void inspectMediaSigning();
    void assignMediaSigning();
    void removeMediaSigning();
    void setMediaSigning(bool enabled);
    // "Create or resume signing CSR", "Import and assign signing certificate" and "Export CSR from
    // saved journal" (the last needs neither an inspection nor the camera).
    void beginMediaSigningEnrollment();
    void completeMediaSigningEnrollment();
    void exportMediaSigningCSR();

  signals:
    // The runner has shown an operation's result.
    void operationFinished();

  private:
    void buildWidgets();
    [[nodiscard]] QWidget* content();
    [[nodiscard]] QWidget* leftPanel();
    [[nodiscard]] QWidget* connectionCard();
    [[nodiscard]] QWidget* rightPanel();
    [[nodiscard]] QWidget* overviewTabContent();
    [[nodiscard]] QWidget* selfSignedTabContent();
    [[nodiscard]] QWidget* enrollmentTabContent();
    [[nodiscard]] QWidget* cleanupTabContent();
    [[nodiscard]] QWidget* assignmentRemovalCard();
    [[nodiscard]] QWidget* unusedObjectsCard();
    void initMediaSigning();
    [[nodiscard]] QWidget* mediaSigningTab();
    // Enables each Media signing action from the rendered inspection; the only place that does.
    void updateMediaSigningButtons();
    // Which of the renewal key and key algorithm selects apply to the next preparation.
    void updateMediaSigningKeyControls();
    [[nodiscard]] QWidget* pathRow(QLineEdit* entry, const QString& buttonText, std::function<void()> onClick);
    void finishOperation(const base::Result<std::string>& result);

    std::unique_ptr<QWidget> m_window;
    std::shared_ptr<QSettings> m_settings;
    Vault m_vault;
    std::shared_ptr<Prompter> m_prompter;
    const base::Clock* m_clock = nullptr;
    base::Duration m_operationDeadline;
    std::shared_ptr<GuiBridge> m_bridge;
    PendingJournalStore m_pendingJournals;

    mutable std::mutex m_busyMu;
    bool m_busy = false;  // guarded by m_busyMu
};

}  // namespace app
