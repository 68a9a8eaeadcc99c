// SPDX-License-Identifier: Apache-2.0
// The shell services: the operation runner, reading the form, error reporting, the password prompt
// and the path rows.
#include <atomic>
#include <exception>
#include <thread>

#include <QAbstractAnimation>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>

#include "app/desktop.h"
#include "app/form_values.h"
#include "app/gui_bridge.h"
#include "app/prompter.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "base/text.h"
#include "credentials/credentials.h"

namespace app {

namespace {

// Shown only on the status line, never in a dialog, when `run` finds the busy flag already set.
const QString kBusyRefused = QStringLiteral("Another camera operation is still running.");
const QString kPasswordPrompt = QStringLiteral("Enter the camera password in the highlighted field, then try again.");

// One highlight run is a fade in plus a fade out, each this long, so with 7 runs the prompt lasts
// 7 × 2 × 500 ms = 7 seconds unless stopped.
constexpr int kHighlightMillis = 500;
constexpr int kHighlightRuns = 7;  // the first run and six repeats

// Counts background tasks the runner has started but whose thread body has not yet ended,
// including the moment after the result was posted.
std::atomic<int> g_runningTasks{0};

std::string trimmed(const QLineEdit* entry) {
    return std::string(base::trimSpace(entry->text().toStdString()));
}

// Turns any exception from the operation into a failed result, so an exception never leaves the
// thread (which would call std::terminate) and the GUI thread always gets a result that clears the
// busy flag.
base::Result<std::string> runGuarded(const Operation& operation, const base::Context& ctx) {
    try {
        return operation(ctx);
    } catch (const std::exception& e) {
        return base::fail(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        return base::fail("unexpected failure");
    }
}

}  // namespace

int runningTasks() {
    return g_runningTasks.load();
}

// Read under the same mutex `run` and `finishOperation` use, so any thread sees a consistent flag.
bool desktop::busy() const {
    std::lock_guard lock(m_busyMu);
    return m_busy;
}

void desktop::setStatus(const QString& text) {
    status->setText(text);
}

// The flag is tested and set under one lock, so two presses in quick succession cannot both start
// an operation.
bool desktop::run(const QString& busyText, Operation operation, std::optional<base::Duration> deadline) {
    {
        std::lock_guard lock(m_busyMu);
        if (m_busy) {
            setStatus(kBusyRefused);
            return false;
        }
        m_busy = true;
    }
    setStatus(busyText);
    // A 0..0 range puts the progress bar in its indeterminate, animated mode.
    activity->setRange(0, 0);
    activity->show();

    // Incremented before the thread exists so `runningTasks` never reads zero while a task is
    // being started.
    ++g_runningTasks;
    try {
        std::thread([bridge = m_bridge, operation = std::move(operation),
                     deadline = deadline.value_or(m_operationDeadline)]() mutable {
            {
                // The deadline is the caller's, else the desktop's `operationDeadline`; it starts
                // counting only once the thread runs.
                const auto ctx = base::Context::background().withTimeout(deadline);
                auto result = runGuarded(operation, ctx);
                // `finishOperation` always runs on the GUI thread through the bridge, never on
                // this task.
                bridge->post([result = std::move(result)](desktop& d) { d.finishOperation(result); });
                // The operation's captures and the bridge are released inside the task, before the
                // counter drops, so a count of zero means nothing the task held is still alive.
                operation = nullptr;
                bridge.reset();
            }
            --g_runningTasks;
        }).detach();
    } catch (const std::system_error& e) {
        --g_runningTasks;
        finishOperation(base::fail(std::string("start background task: ") + e.what()));
        return false;
    }
    return true;
}

// The busy flag is cleared here, on the GUI thread, rather than by the task: an operation started
// between the two would otherwise have its progress bar hidden and its status overwritten by this
// one's result.
void desktop::finishOperation(const base::Result<std::string>& result) {
    {
        std::lock_guard lock(m_busyMu);
        m_busy = false;
    }
    activity->hide();
    // Restoring a non-empty range stops the indeterminate animation for the next time the bar is
    // shown.
    activity->setRange(0, 1);
    if (result) {
        setStatus(QString::fromStdString(*result));
    } else if (result.error().is(base::ErrorKind::PasswordRequired)) {
        showError(result.error());
    } else {
        const QString text = QString::fromStdString(result.error().text());
        setStatus(QStringLiteral("Operation failed: ") + text);
        m_prompter->showError(window, text);
    }
    // Emitted for success and failure alike, after the status line has been updated.
    emit operationFinished();
}

base::Result<desktopConnection> desktop::connection() {
    desktopConnection c;
    c.deviceURL = trimmed(deviceURL);
    c.username = trimmed(username);
    if (c.deviceURL.empty() || c.username.empty())
        return base::fail("device URL and username are required", base::ErrorKind::InvalidArgument);
    // The password is deliberately not trimmed: spaces typed into it are kept.
    c.password = password->text().toStdString();
    return c;
}

base::Result<PendingManager> desktop::manager() {
    auto form = connection();
    if (!form) return base::fail(form.error());
    // The key timeout text is parsed here, so a bad value is reported before any Manager is built
    // or the vault is asked.
    auto keyWait = keyWaitSeconds(keyTimeout->text().toStdString());
    if (!keyWait) return base::fail(keyWait.error());

    PendingManager pending;
    auto& options = pending.m_options;
    options.DeviceURL = std::move(form->deviceURL);
    options.Username = std::move(form->username);
    options.Password = std::move(form->password);
    options.KeyTimeout = std::chrono::seconds(*keyWait);
    options.Clock = m_clock;
    // Progress lines come from the background task; each is posted to the GUI thread instead of
    // touching the label directly.
    options.Progress = [bridge = m_bridge](const std::string& line) {
        bridge->post([text = QString::fromStdString(line)](desktop& d) { d.setStatus(text); });
    };
    pending.m_vault = m_vault;
    pending.m_bridge = m_bridge;
    return pending;
}

// Works on a copy of the options, so `open` stays const and the form's values are never changed by
// the vault lookups.
base::Result<workflow::Manager> PendingManager::open(const base::Context& ctx) const {
    workflow::Options options = m_options;
    if (options.Password.empty()) {
        const auto lookup = ctx.withTimeout(credentials::kLookupTimeout);
        // A failed lookup and an empty stored password are treated alike: nothing stored, so the
        // password stays empty.
        if (auto stored = m_vault.load(lookup, options.DeviceURL, options.Username); stored && !stored->empty()) {
            // Shown in the entry, as if typed, unless the operator has typed one meanwhile.
            m_bridge->post([shown = QString::fromStdString(*stored)](desktop& d) {
                // Checked on the GUI thread at the time the post runs, so text typed after the
                // press is not overwritten.
                if (d.password->text().isEmpty()) d.password->setText(shown);
            });
            options.Password = std::move(*stored);
        }
    }
    // Checked after the vault lookup, so this error means neither the form nor the vault had a
    // password.
    if (options.Password.empty()) return base::fail("camera password is required", base::ErrorKind::PasswordRequired);
    // A failed pin lookup leaves `PinDER` as the form left it, empty.
    if (auto pin = m_vault.loadPin(ctx.withTimeout(credentials::kLookupTimeout), options.DeviceURL, options.Username))
        options.PinDER = std::move(*pin);
    return workflow::New(std::move(options));
}

void desktop::showError(const base::Error& error) {
    if (error.is(base::ErrorKind::PasswordRequired)) {
        setStatus(kPasswordPrompt);
        promptForPassword();
        return;
    }
    const QString text = QString::fromStdString(error.text());
    setStatus(text);
    m_prompter->showError(window, text);
}

// Any running highlight is stopped first, so only one animation group drives the stroke colour at
// a time.
void desktop::promptForPassword() {
    stopPasswordPrompt();
    password->setFocus(Qt::OtherFocusReason);

    // The faint end is the same theme colour with zero alpha, so the stroke fades in and out of
    // one hue rather than through another colour.
    QColor faint = themeColor("primary");
    faint.setAlpha(0);
    const QColor bright = themeColor("primary");
    auto* forward = new QPropertyAnimation(passwordHighlight, "strokeColor");
    forward->setDuration(kHighlightMillis);
    forward->setStartValue(faint);
    forward->setEndValue(bright);
    auto* backward = new QPropertyAnimation(passwordHighlight, "strokeColor");
    backward->setDuration(kHighlightMillis);
    backward->setStartValue(bright);
    backward->setEndValue(faint);
    auto* group = new QSequentialAnimationGroup(passwordHighlight);
    group->addAnimation(forward);
    group->addAnimation(backward);
    group->setLoopCount(kHighlightRuns);
    // When all runs end on their own, the stroke is reset to transparent and the pointer cleared.
    connect(group, &QAbstractAnimation::finished, this, [this] { stopPasswordPrompt(); });
    passwordAnimation = group;
    // The group deletes itself when it stops; `passwordAnimation` is a QPointer, so it becomes
    // null instead of dangling.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void desktop::stopPasswordPrompt() {
    if (passwordAnimation) {
        // Forget it first: stopping emits finished, which calls back here.
        QPointer<QAbstractAnimation> running = passwordAnimation;
        passwordAnimation = nullptr;
        running->stop();
    }
    // Reset even when no animation was running, so the field never keeps a half-faded stroke.
    passwordHighlight->setStrokeColor(Qt::transparent);
}

QWidget* desktop::outputPathRow(QLineEdit* entry, const QString& fileName) {
    // The folder dialog answers later; if the entry was destroyed meanwhile, the QPointer is null
    // and the answer is ignored.
    QPointer<QLineEdit> target(entry);
    return pathRow(entry, QStringLiteral("Choose folder"), [this, target, fileName] {
        m_prompter->chooseFolder(window, [target, fileName](std::optional<QString> folder) {
            // For example, folder "/tmp" and file name "camera.csr.pem" give
            // "/tmp/camera.csr.pem".
            if (folder && target) target->setText(QDir(*folder).filePath(fileName));
        });
    });
}

QWidget* desktop::inputPathRow(QLineEdit* entry, const QStringList& extensions) {
    QPointer<QLineEdit> target(entry);
    return pathRow(entry, QStringLiteral("Browse"), [this, target, extensions] {
        m_prompter->chooseFile(window, extensions, [target](std::optional<QString> file) {
            if (file && target) target->setText(*file);
        });
    });
}

// Adding the entry to the row's layout reparents it into the row; the entry takes all spare width
// (stretch 1) and the button keeps its natural size.
QWidget* desktop::pathRow(QLineEdit* entry, const QString& buttonText, std::function<void()> onClick) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(entry, 1);
    auto* button = new QPushButton(buttonText);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, std::move(onClick));
    return row;
}

}  // namespace app
