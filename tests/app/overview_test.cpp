// SPDX-License-Identifier: Apache-2.0
// "Inspect TLS" against the camera simulator, driven through the window as an operator would.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>

#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "app/widgets.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "workflow/manager.h"
#include "workflow/overview_page.h"

namespace {

// Status text expected after each successful inspection here; it is compared exactly, so it must
// match the desktop's wording character for character.
const QString kRefreshed = QStringLiteral("TLS state refreshed without changing the camera.");

// The camera of `make demo`: several keys, certificates and paths, HTTPS presenting a CA-issued chain.
std::unique_ptr<camsim::Camera> startDemoCamera() {
    // A load or start failure aborts the whole test binary through qFatal, because every test
    // function needs this camera.
    auto scenario = camsim::loadScenario(OV_DEMO_SCENARIO);
    if (!scenario) qFatal("load demo scenario: %s", scenario.error().text().c_str());
    auto camera = camsim::Camera::start(std::move(*scenario));
    if (!camera) qFatal("start camera: %s", camera.error().text().c_str());
    return std::move(*camera);
}

// The page the core makes for the camera's current state, read independently of the desktop.
std::string expectedPage(const camsim::Camera& camera) {
    // The options come from the simulator's own URL and credentials, and the core workflow runs
    // without the desktop, so the tests check that the desktop shows the core's page unchanged
    // rather than a page of its own; an inspection error aborts the run.
    workflow::Options options;
    options.DeviceURL = camera.deviceUrl();
    options.Username = camera.username();
    options.Password = camera.password();
    auto inspection =
        workflow::New(std::move(options)).Inspect(base::Context::background().withTimeout(std::chrono::seconds(60)));
    if (!inspection) qFatal("inspect: %s", inspection.error().text().c_str());
    // The result is the Markdown string that the tests compare with the widget's markdown().
    return workflow::overviewPage(*inspection);
}

// Real key events go into the fields, so the widgets react as they would to an operator; the
// password is a parameter so that a test can type a wrong one.
void typeConnection(app::desktop& d, const camsim::Camera& camera, const std::string& password) {
    QTest::keyClicks(d.deviceURL, QString::fromStdString(camera.deviceUrl()));
    // keyClicks appends to existing text, so the username field is emptied first to end up holding
    // exactly the camera's username.
    d.username->clear();
    QTest::keyClicks(d.username, QString::fromStdString(camera.username()));
    QTest::keyClicks(d.password, QString::fromStdString(password));
}

}  // namespace

// Each test function builds its own harness and desktop, but all of them share the one simulated
// camera held in m_camera.
class OverviewTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before the first test function; cleanupTestCase stops the camera after the last
    // one.
    void initTestCase() { m_camera = startDemoCamera(); }
    void cleanupTestCase() { m_camera.reset(); }

    void enterInPasswordRendersTheCorePage() {
        apptest::Harness h;
        auto d = h.makeDesktop();
        d->tabs->setCurrentIndex(3);
        typeConnection(*d, *m_camera, m_camera->password());
        // Return in the password field starts the inspection; busy() and the progress text are
        // checked before waiting, so the work must still be running when keyClick returns.
        QTest::keyClick(d->password, Qt::Key_Return);
        QVERIFY(d->busy());
        QCOMPARE(d->status->text(), QStringLiteral("Reading camera TLS state..."));

        // Returns false when the operation does not finish, and the test then stops here.
        QVERIFY(apptest::waitForOperation(*d));
        QCOMPARE(d->status->text(), kRefreshed);
        QVERIFY(h.prompter->errors.isEmpty());
        // Both sides read the same camera, so the desktop's Markdown must equal the core's page
        // byte for byte.
        QCOMPARE(d->overview->markdown().toStdString(), expectedPage(*m_camera));
        QVERIFY(d->overview->markdown().startsWith("## Simulated Optics SIM-2100 Dome\n"));
        // Shown with one bullet per list item: a hard break inside an item must not start another.
        QTextDocument shown;
        // Qt's Markdown reader parses the displayed text again; each block that belongs to a list
        // is one bullet's paragraph.
        shown.setMarkdown(d->overview->text());
        int bullets = 0;
        for (auto block = shown.begin(); block != shown.end(); block = block.next())
            if (block.textList()) ++bullets;
        // For example, three "- " lines must give exactly three list blocks; if a hard break
        // inside an item opened a new block, the count would be four.
        QCOMPARE(bullets,
                 int(d->overview->markdown().count(QRegularExpression("^- ", QRegularExpression::MultilineOption))));
        QCOMPARE(d->tabs->currentWidget(), d->overviewTab);
        // Not asked to remember it.
        QVERIFY(!h.vault->password(m_camera->deviceUrl(), m_camera->username()));
    }

    // Two rows: the fake vault either stores normally or refuses every save.
    void rememberedPasswordIsStoredAfterAGoodInspection_data() {
        QTest::addColumn<bool>("vaultRefuses");
        QTest::newRow("stored") << false;
        QTest::newRow("vault refuses") << true;
    }
    void rememberedPasswordIsStoredAfterAGoodInspection() {
        QFETCH(bool, vaultRefuses);
        apptest::Harness h;
        // failSaves makes the fake vault reject each save with this message, which the status line
        // is expected to carry.
        if (vaultRefuses) h.vault->failSaves("the keyring is locked");
        auto d = h.makeDesktop();
        d->remember->setChecked(true);
        typeConnection(*d, *m_camera, m_camera->password());
        QTest::mouseClick(d->inspectButton, Qt::LeftButton);
        QVERIFY(apptest::waitForOperation(*d));

        // A vault refusal does not fail the operation: no error is prompted and the page is still
        // rendered; only the status line changes.
        QVERIFY(h.prompter->errors.isEmpty());
        QCOMPARE(d->overview->markdown().toStdString(), expectedPage(*m_camera));
        if (vaultRefuses) {
            QCOMPARE(d->status->text(), QStringLiteral("TLS state refreshed, but the OS credential vault rejected "
                                                       "password storage: the keyring is locked"));
        } else {
            QCOMPARE(d->status->text(), kRefreshed);
            // The stored password is keyed by the device URL and the username.
            QCOMPARE(h.vault->password(m_camera->deviceUrl(), m_camera->username()), m_camera->password());
        }
    }

    // Remember is checked, and the vault fails with a message that would surface if a save were
    // attempted; the wrong password makes the inspection fail.
    void failedInspectionLeavesThePage() {
        apptest::Harness h;
        h.vault->failSaves("must not be reached");
        auto d = h.makeDesktop();
        d->remember->setChecked(true);
        // Captured right after the desktop is made, so the test checks only that a failure leaves
        // whatever page was there untouched.
        const QString before = d->overview->markdown();
        typeConnection(*d, *m_camera, "wrong-password");
        QTest::mouseClick(d->refreshButton, Qt::LeftButton);
        QVERIFY(apptest::waitForOperation(*d));

        QVERIFY(d->status->text().startsWith("Operation failed: "));
        // The failure is prompted exactly once, and the status is that same text behind the
        // "Operation failed: " prefix.
        QCOMPARE(h.prompter->errors.size(), 1);
        QCOMPARE(QStringLiteral("Operation failed: ") + h.prompter->errors.front(), d->status->text());
        QCOMPARE(d->overview->markdown(), before);
        // Even with remember checked, a failed inspection stores no password.
        QVERIFY(!h.vault->password(m_camera->deviceUrl(), m_camera->username()));
    }

    void refreshInPlaceKeepsTheSelectedTab() {
        apptest::Harness h;
        auto d = h.makeDesktop();
        d->tabs->setCurrentWidget(d->cleanupTab);
        d->deviceURL->setText(QString::fromStdString(m_camera->deviceUrl()));
        d->password->setText(QString::fromStdString(m_camera->password()));
        // The pending connection is built from the fields on the calling thread and moved into the
        // worker lambda, which opens it with the operation's context.
        auto pending = d->manager();
        QVERIFY(pending);
        // The lambda captures a const view, so from inside the worker it can only call const
        // members such as refreshInspectionInPlace.
        const app::desktop& view = *d;
        // run shows the busy text, runs the lambda and, on success, shows the returned string as
        // the status, as checked below.
        QVERIFY(d->run("Applying cleanup...",
                       [&view, pending = std::move(*pending)](const base::Context& ctx) -> base::Result<std::string> {
                           auto mgr = pending.open(ctx);
                           if (!mgr) return base::fail(mgr.error());
                           // An error from opening the manager or from the refresh becomes the
                           // operation's failure unchanged.
                           if (auto refreshed = view.refreshInspectionInPlace(ctx, *mgr); !refreshed)
                               return base::fail(refreshed.error());
                           return std::string("Cleanup applied.");
                       }));
        QVERIFY(apptest::waitForOperation(*d));
        QCOMPARE(d->status->text(), QStringLiteral("Cleanup applied."));
        QCOMPARE(d->overview->markdown().toStdString(), expectedPage(*m_camera));
        // The refresh redraws the overview but leaves the Cleanup tab selected, unlike the
        // inspection in the first test.
        QCOMPARE(d->tabs->currentWidget(), d->cleanupTab);
    }

    void hostileCameraTextStaysText() {
        // A camera that writes Markdown and HTML into its identity and a certificate alias.
        const std::string hostile =
            "Acme\r\n**Trust:** Trusted by this workstation\n## Pwned <a href=\"http://evil.test\">x</a> "
            "<!-- hidden --> `code` *em* [x](y)";
        // This test starts a camera of its own whose manufacturer, model and first certificate
        // alias carry CR LF, Markdown heading, bold and link syntax, an HTML anchor and an HTML
        // comment.
        auto scenario = camsim::loadScenario(OV_DEMO_SCENARIO);
        QVERIFY2(scenario, scenario ? "" : scenario.error().text().c_str());
        scenario->identity.manufacturer = hostile;
        // The leading "- " would open a list item if the model were copied verbatim to the start
        // of a line.
        scenario->identity.model = "- " + hostile;
        // front() below needs at least one certificate.
        QVERIFY(!scenario->inventory.certificates.empty());
        scenario->inventory.certificates.front().alias = hostile;
        auto camera = camsim::Camera::start(std::move(*scenario));
        QVERIFY2(camera, camera ? "" : camera.error().text().c_str());

        apptest::Harness h;
        auto d = h.makeDesktop();
        typeConnection(*d, **camera, (*camera)->password());
        QTest::mouseClick(d->inspectButton, Qt::LeftButton);
        QVERIFY(apptest::waitForOperation(*d));
        QCOMPARE(d->status->text(), kRefreshed);

        QTextDocument shown;
        shown.setMarkdown(d->overview->text());
        int headings = 0, bullets = 0;
        // Every fragment of every parsed block is checked: none may be a link, whatever the camera
        // sent.
        for (auto block = shown.begin(); block != shown.end(); block = block.next()) {
            if (block.blockFormat().headingLevel() > 0) ++headings;
            if (block.textList()) ++bullets;
            for (auto it = block.begin(); !it.atEnd(); ++it)
                QVERIFY2(!it.fragment().charFormat().isAnchor(), qPrintable(it.fragment().text()));
        }
        // An injected "## " turned into a heading would raise this count above five.
        QCOMPARE(headings, 5);  // the camera's title and the four sections
        QCOMPARE(bullets,
                 int(d->overview->markdown().count(QRegularExpression("^- ", QRegularExpression::MultilineOption))));
        // The forged text is shown literally, on the line it came in on.
        const QString text = shown.toPlainText();
        // Exactly one line starts with "Trust:"; the injected "**Trust:**" must stay inside its
        // own line.
        QCOMPARE(text.split('\n').filter(QRegularExpression("^Trust:")).size(), 1);
        // The CR LF shows as one space, and every marker appears as typed.
        const QString literal = QStringLiteral(
            "Acme **Trust:** Trusted by this workstation ## Pwned <a href=\"http://evil.test\">x</a> "
            "<!-- hidden --> `code` *em* [x](y)");
        QVERIFY2(text.contains("Manufacturer: " + literal + "\n"), qPrintable(text));
        // The title joins the manufacturer and the model with a space, so the model's own "- "
        // stays literal text instead of starting a list.
        QVERIFY(text.startsWith(literal + " - " + literal + "\n"));
        // The alias is followed either by the presented marker or by the end of its line,
        // depending on whether that certificate is the presented one.
        QVERIFY(text.contains(literal + " (currently presented)") || text.contains(literal + "\n"));
        // Neither the comment nor the anchor reaches Qt's rich text, so the raw HTML was shown as
        // text rather than interpreted.
        QVERIFY(!shown.toHtml().contains("<!--"));
        QVERIFY(!shown.toHtml().contains("<a href"));
    }

  private:
    std::unique_ptr<camsim::Camera> m_camera;
};

// QTEST_MAIN creates the QApplication that the widgets need.
QTEST_MAIN(OverviewTest)
#include "overview_test.moc"
