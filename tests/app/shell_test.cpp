// SPDX-License-Identifier: Apache-2.0
// The window, the operation runner, form reading, the password prompt, preferences and path rows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "base/time.h"
#include "trust/certificate.h"
#include "version/version.h"

using namespace std::chrono_literals;

namespace {

// Status shown when no password is typed and the vault supplies none; it is a prompt, not an error
// dialog.
const QString kPasswordPrompt = QStringLiteral("Enter the camera password in the highlighted field, then try again.");
// Error for a key wait outside 1 to 3600 seconds or not a whole number; manager(), the status and
// the error dialog all use this exact text.
const QString kKeyWaitError = QStringLiteral("key wait must be a whole number from 1 to 3600 seconds");

// The message box the desktop has open, if any.
QMessageBox* openMessageBox() {
    // Returns the first visible QMessageBox among the top-level widgets, or null; used with QTRY
    // macros to wait for a dialog that opens later.
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    return nullptr;
}

// Finds the first descendant push button with exactly this text, or null; the callers dereference
// the result without checking it.
QPushButton* buttonIn(QWidget* parent, const QString& text) {
    for (auto* button : parent->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

}  // namespace

// Each slot builds its own harness and desktop; slots that show the window test focus, painting or
// real dialogs.
class ShellTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before all tests, so the colours sampled later come from the installed theme.
    void initTestCase() { app::installOrbelinTheme(*qApp); }

    void versionSwitchPrintsWithoutAWindow() {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A platform that does not exist: creating the application would abort the program.
        env.insert("QT_QPA_PLATFORM", "no-such-platform");
        process.setProcessEnvironment(env);
        // Both spellings of the switch must print the version and exit 0.
        for (const char* flag : {"--version", "-version"}) {
            // OV_APP_BINARY is the path to the application executable under test.
            process.start(OV_APP_BINARY, {flag});
            // Each run gets up to 30 seconds to finish.
            QVERIFY(process.waitForFinished(30000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            // Stdout must be exactly the full version plus a newline; a normal exit with code 0
            // under a platform that does not exist shows that no application object was created.
            QCOMPARE(process.readAllStandardOutput().toStdString(), version::Full() + "\n");
        }
        // With a second argument it is not the switch: the application starts (and here cannot).
        process.start(OV_APP_BINARY, {"--version", "extra"});
        QVERIFY(process.waitForFinished(30000));
        // The run must either crash or exit with a nonzero code, and print no program name.
        QVERIFY(process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0);
        QVERIFY(!process.readAllStandardOutput().contains("Orbelin Vestrel"));
    }

    void windowStartsDarkWithItsTabsInOrder() {
        apptest::Harness h;
        auto d = h.makeDesktop();
        d->window->show();
        // The window must be exposed before it is grabbed, or the capture would not show the
        // painted result.
        QVERIFY(QTest::qWaitForWindowExposed(d->window));

        QCOMPARE(d->window->windowTitle(), QStringLiteral("Orbelin Vestrel"));
        // The window opens at 1180 by 760 and its icon's first size is 512 by 512.
        QCOMPARE(d->window->size(), QSize(1180, 760));
        QCOMPARE(d->window->windowIcon().availableSizes().value(0), QSize(512, 512));
        QStringList titles;
        for (int i = 0; i < d->tabs->count(); ++i) titles << d->tabs->tabText(i);
        QCOMPARE(titles, (QStringList{"Overview", "Self-signed setup", "CA enrollment and rotation", "Media signing",
                                      "Verify", "Cleanup"}));
        // The Overview tab is the current one, its label renders Markdown, and the activity bar is
        // hidden while nothing runs.
        QCOMPARE(d->tabs->currentWidget(), d->overviewTab);
        QCOMPARE(d->overview->textFormat(), Qt::MarkdownText);
        QVERIFY(d->activity->isHidden());

        // The theme reaches what is painted: window background, left panel and cards.
        const QImage shot = d->window->grab().toImage();
        // The pixel two in from the bottom-right corner must be the theme background.
        QCOMPARE(shot.pixelColor(shot.width() - 2, shot.height() - 2), app::themeColor("background"));
        const auto cards = d->window->findChildren<app::SurfaceCard*>();
        QVERIFY(!cards.isEmpty());
        for (auto* card : cards) {
            // Cards on the tabs behind are not painted.
            if (!card->isVisibleTo(d->window)) continue;
            // Samples three pixels below each card's top edge, halfway across, and compares it
            // with the card's own fill.
            const QPoint inside = card->mapTo(d->window, QPoint(card->width() / 2, 3));
            QCOMPARE(shot.pixelColor(inside), card->fill());
        }
        // At least one card is filled with the panel colour.
        QVERIFY(std::any_of(cards.begin(), cards.end(), [](auto* c) { return c->fill() == app::panelColor(); }));
        // Inside the border, right of any text.
        const QPoint field =
            d->deviceURL->mapTo(d->window, QPoint(d->deviceURL->width() - 4, d->deviceURL->height() / 2));
        // The sampled pixel inside the URL field must show the theme's input background.
        QCOMPARE(shot.pixelColor(field), app::themeColor("inputBackground"));
    }

    void runnerRunsOneOperationAtATime() {
        apptest::Harness h;
        auto d = h.makeDesktop();
        std::promise<void> release;
        // A shared_future is copyable, so the lambda can hold it; the operation blocks until
        // release is set.
        std::shared_future<void> gate = release.get_future().share();
        // run returns true when the operation is started.
        QVERIFY(d->run("Working...", [gate](const base::Context&) -> base::Result<std::string> {
            gate.wait();
            return std::string("First operation done.");
        }));
        // While it runs, the status shows the start text and the activity bar is visible.
        QCOMPARE(d->status->text(), QStringLiteral("Working..."));
        QVERIFY(!d->activity->isHidden());
        QCOMPARE(d->activity->maximum(), 0);  // indeterminate

        // Atomic because the operation would run on another thread if it were started.
        std::atomic<bool> secondRan = false;
        // A second run while busy returns false and sets the status instead of queueing.
        QVERIFY(!d->run("Second...", [&secondRan](const base::Context&) -> base::Result<std::string> {
            secondRan = true;
            return std::string("second");
        }));
        QCOMPARE(d->status->text(), QStringLiteral("Another camera operation is still running."));
        QVERIFY(d->busy());

        // Setting the promise lets the first operation return.
        release.set_value();
        QVERIFY(apptest::waitForOperation(*d));
        QCOMPARE(d->status->text(), QStringLiteral("First operation done."));
        QVERIFY(d->activity->isHidden());
        // The second operation never ran, even after the first finished, so the refusal did not
        // queue it.
        QVERIFY(!secondRan);
        QVERIFY(h.prompter->errors.isEmpty());

        // Idle again: the next operation starts.
        QVERIFY(
            d->run("Again...", [](const base::Context&) -> base::Result<std::string> { return std::string("ok"); }));
        QVERIFY(apptest::waitForOperation(*d));
        QCOMPARE(d->status->text(), QStringLiteral("ok"));
    }

    void runnerReportsFailures_data() {
        // deadlineMs is the per-operation deadline given to the desktop: 300000 (five minutes) or
        // 50.
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<QString>("error");
        QTest::newRow("operation error") << 300000 << "read camera keys: connection refused";
        QTest::newRow("deadline") << 50 << "context deadline exceeded";
    }
    void runnerReportsFailures() {
        QFETCH(int, deadlineMs);
        QFETCH(QString, error);
        apptest::Harness h;
        auto d = h.makeDesktop(std::chrono::milliseconds(deadlineMs));
        QVERIFY(d->run("Working...", [](const base::Context& ctx) -> base::Result<std::string> {
            // With 50 ms, remaining time is under a second, so sleepFor(30s) is cut off and its
            // deadline error is returned; with five minutes the branch is skipped and the wrapped
            // error reads "read camera keys: connection refused".
            if (ctx.deadline() && ctx.remaining() < 1s) {
                auto slept = ctx.sleepFor(30s);
                if (!slept) return base::fail(slept.error());
                return std::string("slept through the deadline");
            }
            return base::fail(base::Error::wrap("read camera keys", base::Error("connection refused")));
        }));
        QVERIFY(apptest::waitForOperation(*d));
        // The status adds the "Operation failed: " prefix; the error dialog receives the bare
        // text.
        QCOMPARE(d->status->text(), QStringLiteral("Operation failed: ") + error);
        QCOMPARE(h.prompter->errors, QStringList{error});
        QVERIFY(d->activity->isHidden());
        // After a failure the runner is idle again and the activity bar is hidden.
        QVERIFY(!d->busy());
    }

    void progressLinesReachTheStatus() {
        apptest::Harness h;
        auto d = h.makeDesktop();
        d->deviceURL->setText("http://127.0.0.1:9/onvif/device_service");
        d->password->setText("secret");
        // manager() reads the form and returns a pending manager; open() then resolves it into a
        // usable one.
        auto pending = d->manager();
        QVERIFY2(pending, pending ? "" : pending.error().text().c_str());
        // progress is called from a worker thread; QTRY_COMPARE keeps processing events until the
        // line shows in the status.
        std::thread worker([&pending] {
            auto manager = pending->open(base::Context::background());
            if (manager) manager->progress("Creating a key on the camera...");
        });
        worker.join();
        QTRY_COMPARE(d->status->text(), QStringLiteral("Creating a key on the camera..."));
    }

    void keyWaitIsValidated_data() {
        QTest::addColumn<QString>("text");
        // Zero in this column means the text must be refused.
        QTest::addColumn<int>("seconds");  // 0: refused
        // A blank field takes the default of 180 seconds; padding is trimmed; anything outside 1
        // to 3600 or fractional is refused.
        QTest::newRow("blank") << "" << 180;
        QTest::newRow("lowest") << "1" << 1;
        QTest::newRow("highest") << "3600" << 3600;
        QTest::newRow("padded") << " 90 " << 90;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("too long") << "3601" << 0;
        QTest::newRow("negative") << "-5" << 0;
        QTest::newRow("fraction") << "2.5" << 0;
    }
    void keyWaitIsValidated() {
        QFETCH(QString, text);
        QFETCH(int, seconds);
        apptest::Harness h;
        auto d = h.makeDesktop();
        d->deviceURL->setText("http://127.0.0.1:9/onvif/device_service");
        d->password->setText("secret");
        d->keyTimeout->setText(text);
        // The key wait is checked in manager(), before anything is opened.
        auto pending = d->manager();
        if (seconds > 0) {
            QVERIFY2(pending, pending ? "" : pending.error().text().c_str());
            auto manager = pending->open(base::Context::background());
            QVERIFY2(manager, manager ? "" : manager.error().text().c_str());
            QCOMPARE(manager->options().KeyTimeout, base::Duration(std::chrono::seconds(seconds)));
            // The general request timeout is 12 seconds, independent of the key wait.
            QCOMPARE(manager->options().Timeout, base::Duration(std::chrono::seconds(12)));
            return;
        }
        QVERIFY(!pending);
        QCOMPARE(QString::fromStdString(pending.error().text()), kKeyWaitError);
        // inspect reports the same validation text in the status and in one error dialog, and
        // starts no operation.
        d->inspect();
        QCOMPARE(d->status->text(), kKeyWaitError);
        QCOMPARE(h.prompter->errors, QStringList{kKeyWaitError});
        QVERIFY(!d->busy());
    }

    void blankDeviceURLOrUsernameIsReported_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        // URLs or usernames made only of spaces count as blank.
        QTest::newRow("blank URL") << ""
                                   << "admin";
        QTest::newRow("URL of spaces") << "   "
                                       << "admin";
        QTest::newRow("blank username") << "http://cam/onvif/device_service"
                                        << " ";
    }
    void blankDeviceURLOrUsernameIsReported() {
        QFETCH(QString, url);
        QFETCH(QString, user);
        apptest::Harness h;
        auto d = h.makeDesktop();
        d->deviceURL->setText(url);
        d->username->setText(user);
        d->password->setText("secret");
        d->inspect();
        const QString want = QStringLiteral("device URL and username are required");
        QCOMPARE(d->status->text(), want);
        QCOMPARE(h.prompter->errors, QStringList{want});
        QVERIFY(!d->busy());
    }

    void missingPasswordHighlightsTheField_data() {
        // Rows: a vault with nothing stored, and a vault whose loads fail; both must end in the
        // same prompt.
        QTest::addColumn<bool>("vaultReachable");
        QTest::newRow("nothing stored") << true;
        QTest::newRow("vault unreachable") << false;
    }
    void missingPasswordHighlightsTheField() {
        QFETCH(bool, vaultReachable);
        apptest::Harness h;
        if (!vaultReachable) h.vault->failLoads();
        auto d = h.makeDesktop();
        // The window must be active for the focus check below to hold.
        d->window->show();
        d->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(d->window));
        // The URL is padded with spaces.
        d->deviceURL->setText(" http://cam/onvif/device_service ");
        // Focus is put elsewhere first, so the test shows the prompt moves it to the password
        // field.
        d->inspectButton->setFocus();

        // The vault is asked by the operation, so the answer comes back through the runner.
        d->inspect();
        QVERIFY(apptest::waitForOperation(*d));
        QCOMPARE(d->status->text(), kPasswordPrompt);
        // The missing password is a prompt, not an error dialog.
        QVERIFY(h.prompter->errors.isEmpty());
        QVERIFY(d->activity->isHidden());
        QVERIFY(d->password->hasFocus());
        // The animation object exists only while the prompt is running.
        QVERIFY(d->passwordAnimation);
        QCOMPARE(d->passwordAnimation->state(), QAbstractAnimation::Running);
        // QTRY is needed because the highlight's alpha rises as the animation runs.
        QTRY_VERIFY(d->passwordHighlight->strokeColor().alpha() > 0);

        // Typing ends the prompt and clears the highlight.
        QTest::keyClicks(d->password, "s");
        // After a keystroke the animation is gone and the stroke alpha is back to 0.
        QVERIFY(!d->passwordAnimation);
        QCOMPARE(d->passwordHighlight->strokeColor().alpha(), 0);
    }

    void passwordComesFromTheFormOrTheVault() {
        apptest::Harness h;
        const std::string url = "http://cam/onvif/device_service";
        // Password and pin are stored under the exact trimmed URL and user "admin".
        h.vault->storePassword(url, "admin", "stored-secret");
        h.vault->storePin(url, "admin", base::Bytes{0x30, 0x03});
        auto d = h.makeDesktop();
        // Leading space and trailing tab are trimmed, so the lookup below hits the stored entry.
        d->deviceURL->setText(" http://cam/onvif/device_service\t");

        auto pending = d->manager();
        QVERIFY2(pending, pending ? "" : pending.error().text().c_str());
        // Building the pending manager does not touch the vault; only open() does.
        QCOMPARE(h.vault->lookups(), 0);
        // open() runs off the GUI thread, as in an operation, while QTRY keeps the event loop
        // turning until it completes.
        auto opened = std::async(std::launch::async, [&pending] { return pending->open(base::Context::background()); });
        QTRY_VERIFY(opened.wait_for(0s) == std::future_status::ready);
        auto fromVault = opened.get();
        QVERIFY2(fromVault, fromVault ? "" : fromVault.error().text().c_str());
        QCOMPARE(fromVault->options().DeviceURL, url);
        QCOMPARE(fromVault->options().Password, std::string("stored-secret"));
        // The stored pin bytes reach the options unchanged.
        QCOMPARE(fromVault->options().PinDER, (base::Bytes{0x30, 0x03}));
        // The password read from the vault is written back into the form field.
        QTRY_COMPARE(d->password->text(), QStringLiteral("stored-secret"));

        // A typed password, even one of spaces, is used as typed and the vault is not asked for one.
        const int loads = h.vault->loads();
        d->password->setText("  ");
        auto typed = d->manager();
        QVERIFY(typed);
        auto manager = typed->open(base::Context::background());
        QVERIFY(manager);
        QCOMPARE(manager->options().Password, std::string("  "));
        // No extra vault load happened for the typed password.
        QCOMPARE(h.vault->loads(), loads);
    }

    void vaultIsAskedOnlyByARunningOperation() {
        apptest::Harness h;
        const std::string url = "http://127.0.0.1:9/onvif/device_service";
        h.vault->storePassword(url, "admin", "stored-secret");
        auto d = h.makeDesktop();
        d->deviceURL->setText(QString::fromStdString(url));

        // A press while another operation runs is refused before the vault is asked.
        std::promise<void> release;
        // This blocking operation holds the runner busy until release is set.
        QVERIFY(d->run("Working...", [gate = release.get_future().share()](const base::Context&) {
            gate.wait();
            return base::Result<std::string>(std::string("done"));
        }));
        d->inspect();
        QCOMPARE(d->status->text(), QStringLiteral("Another camera operation is still running."));
        // The refused press did not consult the vault.
        QCOMPARE(h.vault->lookups(), 0);
        release.set_value();
        QVERIFY(apptest::waitForOperation(*d));

        // Nothing listens there: the inspection fails, after the vault was asked off the GUI thread.
        d->inspect();
        // The inspection starts at once; its vault lookups happen inside the operation.
        QVERIFY(d->busy());
        QVERIFY(apptest::waitForOperation(*d));
        QVERIFY2(d->status->text().startsWith("Operation failed: "), qPrintable(d->status->text()));
        QCOMPARE(d->password->text(), QStringLiteral("stored-secret"));
        QCOMPARE(h.vault->lookups(), 2);  // the password and the pin
        // No lookup ran on the test thread, which is the GUI thread.
        QCOMPARE(h.vault->lookupsOn(std::this_thread::get_id()), 0);
    }

    void enterInPasswordInspects() {
        apptest::Harness h;
        auto d = h.makeDesktop();
        int inspections = 0;
        // The inspect hook is replaced with a counter, so only the Return handling is exercised.
        d->inspectSelectedCamera = [&inspections] { ++inspections; };
        QTest::keyClick(d->password, Qt::Key_Return);  // nothing typed
        QCOMPARE(inspections, 0);
        QTest::keyClicks(d->password, "secret");
        QTest::keyClick(d->password, Qt::Key_Return);  // no device URL
        QCOMPARE(inspections, 0);
        d->deviceURL->setText("http://cam");
        QTest::keyClick(d->password, Qt::Key_Return);
        // Return inspects only when both the password and the device URL are filled in.
        QCOMPARE(inspections, 1);
    }

    void vaultPreferencePersists() {
        apptest::Harness h;
        {
            // Each scoped desktop is destroyed at the end of its block before the settings are
            // read back.
            auto d = h.makeDesktop();
            QVERIFY(!d->remember->isChecked());
            d->remember->click();
        }
        // The checkbox is stored as the INI key "credentials.store-in-vault" in the harness
        // settings file.
        QCOMPARE(QSettings(h.settingsFile(), QSettings::IniFormat).value("credentials.store-in-vault").toBool(), true);
        {
            auto d = h.makeDesktop();
            QVERIFY(d->remember->isChecked());
            // Unchecking it again persists false, which the third desktop reads.
            d->remember->click();
        }
        auto d = h.makeDesktop();
        QVERIFY(!d->remember->isChecked());
    }

    void fingerprintQuestionWaitsForTheOperator_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("confirmed") << true;
        QTest::newRow("declined") << false;
    }
    void fingerprintQuestionWaitsForTheOperator() {
        QFETCH(bool, answer);
        apptest::Harness h;
        h.prompter->nextAnswer = answer;
        auto d = h.makeDesktop();
        trust::Certificate cert;
        cert.Fingerprint = "AB:CD:EF";
        cert.Subject = "CN=camera.example.test,O=Example";
        // NotAfter is set so the expected question text has a fixed "Valid until" line.
        cert.NotAfter = base::Time::fromCivil(2031, 5, 6, 7, 8, 9);

        // A const reference shows confirmFingerprint is callable on a const desktop from the
        // worker.
        const app::desktop& view = *d;
        auto asked = std::async(std::launch::async, [&view, &cert] { return view.confirmFingerprint(cert); });
        // The GUI thread keeps running while the background task waits.
        QTRY_VERIFY(asked.wait_for(0s) == std::future_status::ready);
        QCOMPARE(asked.get(), answer);
        QCOMPARE(h.prompter->questionTitles, QStringList{"Confirm camera identity"});
        // The question lists the fingerprint, then the subject, then NotAfter in UTC with a
        // trailing Z.
        QCOMPARE(h.prompter->questions,
                 QStringList{"Confirm this camera certificate SHA-256 fingerprint:\n\nAB:CD:EF\n\n"
                             "Subject: CN=camera.example.test,O=Example\nValid until: 2031-05-06T07:08:09Z"});
        // Asked on the GUI thread it would freeze the window; it declines instead.
        QVERIFY(!d->confirmFingerprint(cert));
    }

    void realQuestionDialogIsAnswered_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("answer");
        QTest::newRow("yes") << "yes" << true;
        QTest::newRow("no") << "no" << false;
        // Escape counts as a refusal.
        QTest::newRow("escape") << "escape" << false;
    }
    void realQuestionDialogIsAnswered() {
        QFETCH(QString, action);
        QFETCH(bool, answer);
        apptest::Harness h;
        // With useDialogs, a real QMessageBox is shown instead of the prompter recording the
        // question.
        h.useDialogs = true;
        auto d = h.makeDesktop();
        d->window->show();
        trust::Certificate cert;
        cert.Fingerprint = "AB:CD:EF";
        // The subject carries HTML markup to show it is displayed literally.
        cert.Subject = "CN=<b>cam</b> <a href=\"http://evil.test\">x</a>";
        cert.NotAfter = base::Time::fromCivil(2031, 5, 6, 7, 8, 9);

        const app::desktop& view = *d;
        auto asked = std::async(std::launch::async, [&view, &cert] { return view.confirmFingerprint(cert); });
        QTRY_VERIFY(openMessageBox() != nullptr);
        QMessageBox* box = openMessageBox();
        QCOMPARE(box->windowTitle(), QStringLiteral("Confirm camera identity"));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QVERIFY(box->text().contains("Subject: CN=<b>cam</b> <a href=\"http://evil.test\">x</a>\n"));
        // While the box is open, the worker is still blocked waiting for the answer.
        QCOMPARE(asked.wait_for(0s), std::future_status::timeout);

        if (action == "yes") box->button(QMessageBox::Yes)->click();
        if (action == "no") box->button(QMessageBox::No)->click();
        if (action == "escape") QTest::keyClick(box, Qt::Key_Escape);
        QTRY_VERIFY(asked.wait_for(0s) == std::future_status::ready);
        QCOMPARE(asked.get(), answer);
        // The box closes once it has been answered.
        QTRY_VERIFY(openMessageBox() == nullptr);
    }

    void errorTextIsShownAsPlainText() {
        apptest::Harness h;
        h.useDialogs = true;
        auto d = h.makeDesktop();
        d->window->show();
        // The error contains markup and an unterminated comment opener, to show none of it is
        // interpreted.
        const QString error =
            QStringLiteral("read camera keys: <b>fault</b> <a href=\"http://evil.test\">x</a> <!-- y");
        QVERIFY(d->run("Working...", [&error](const base::Context&) -> base::Result<std::string> {
            return base::fail(error.toStdString());
        }));
        QVERIFY(apptest::waitForOperation(*d));
        // The status label uses plain text, so the markup appears literally after the prefix.
        QCOMPARE(d->status->textFormat(), Qt::PlainText);
        QCOMPARE(d->status->text(), QStringLiteral("Operation failed: ") + error);

        QTRY_VERIFY(openMessageBox() != nullptr);
        QMessageBox* box = openMessageBox();
        QCOMPARE(box->textFormat(), Qt::PlainText);
        // The error dialog shows the error without the "Operation failed: " prefix.
        QCOMPARE(box->text(), error);
        QTest::keyClick(box, Qt::Key_Escape);
        QTRY_VERIFY(openMessageBox() == nullptr);
    }

    void pathRowsFillTheEntry() {
        apptest::Harness h;
        auto d = h.makeDesktop();
        auto* output = new QLineEdit("keep me");
        // The output row's "Choose folder" joins the chosen folder with the given file name.
        auto* outputRow = d->outputPathRow(output, "camera.csr.pem");
        auto* input = new QLineEdit;
        auto* inputRow = d->inputPathRow(input, {".pem", ".crt"});

        // A cancelled chooser leaves the entry text as it was.
        h.prompter->nextPath = std::nullopt;  // cancelled
        buttonIn(outputRow, "Choose folder")->click();
        QCOMPARE(output->text(), QStringLiteral("keep me"));
        h.prompter->nextPath = QStringLiteral("/srv/exports");
        buttonIn(outputRow, "Choose folder")->click();
        // The folder and file name are joined with a slash.
        QCOMPARE(output->text(), QStringLiteral("/srv/exports/camera.csr.pem"));

        h.prompter->nextPath = QStringLiteral("/srv/ca/issued.pem");
        buttonIn(inputRow, "Browse")->click();
        QCOMPARE(input->text(), QStringLiteral("/srv/ca/issued.pem"));
        // The input row passes its extension list to the file chooser, and the chosen file is
        // written as is.
        QCOMPARE(h.prompter->lastExtensions, (QStringList{".pem", ".crt"}));
        delete outputRow;
        delete inputRow;
    }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
