// SPDX-License-Identifier: Apache-2.0
// The "Media signing" tab against the camera simulator, driven through the window as an operator
// would.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/app_fixture.h"
#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "workflow/camera_fixture.h"

namespace {

// Every successful inspection returns this status, and so does every change: each change ends in a
// fresh read of the camera, so the assign, remove, enable and disable presses below expect it too.
const QString kReadBack = QStringLiteral("Media signing configuration read back from the camera.");
// The refusal shown when the device URL or username in the window no longer matches what the last
// inspection used.
const QString kNotCurrent = QStringLiteral("inspect media signing for the selected camera first");

using apptest::items;
using apptest::press;
using apptest::startCamera;
using apptest::typeConnection;

// Factory "fp", user "up" and an unassigned "np" with the alias "ops"; a signed H264 encoder, an
// unsigned H265 one that can sign, a JPEG one that neither signs nor can, and a signed H264 one
// whose options deny signing.
camsim::Scenario signingScenario() {
    // Starts from the shared signing scenario and adds a third identity, which the path list shows
    // as "np (ops)" and which is not among the initial assignments {"fp", "up"}.
    camsim::Scenario s = apptest::signingScenario();
    s.inventory.addIdentity("nk", "nc", "np", "next signer");
    // back() is the path that addIdentity just appended, so the alias lands on np and not on fp or
    // up.
    s.inventory.paths.back().alias = "ops";
    // Replaces the whole encoder list. The JPEG entry keeps the defaults for signedStream and
    // signingSupported, which the expected lists treat as neither signed nor able to sign.
    s.media.videoEncoders = {
        {.token = "enc-h264", .signedStream = true, .encoding = "H264", .signingSupported = true},
        {.token = "enc-h265", .signedStream = false, .encoding = "H265", .signingSupported = true},
        {.token = "enc-jpeg", .encoding = "JPEG"},
        {.token = "enc-legacy", .signedStream = true, .encoding = "H264", .signingSupported = false},
    };
    return s;
}

// Which of assign, remove, enable, disable, begin and complete are enabled, as "AREDBC" with "-"
// for a disabled one.
QString buttonStates(const app::desktop& d) {
    // Letters come in a fixed order, so one string compares all six buttons at once. For example,
    // "A-EDBC" means that only remove is disabled.
    const auto& s = d.signing;
    QString states;
    states += s.assign->isEnabled() ? 'A' : '-';
    states += s.remove->isEnabled() ? 'R' : '-';
    states += s.enable->isEnabled() ? 'E' : '-';
    states += s.disable->isEnabled() ? 'D' : '-';
    states += s.begin->isEnabled() ? 'B' : '-';
    states += s.complete->isEnabled() ? 'C' : '-';
    return states;
}

// The camera's current assignment list, factory path first, for example {"fp", "up"} before any
// change.
std::vector<std::string> assignments(const camsim::Camera& camera) {
    return camera.state().mediaSigningAssignments;
}

// Returns nullopt when no encoder has the token, so a comparison with true or false fails for a
// missing encoder instead of passing.
std::optional<bool> signedState(const camsim::Camera& camera, const std::string& token) {
    const auto state = camera.state();
    const auto* encoder = state.videoEncoder(token);
    return encoder ? encoder->signedStream : std::nullopt;
}

// Each variant is one change to signingScenario(), and each needs its own row of expected
// rendering.
enum class Variant { Full, NoUserPath, NoUserKeys, NoEncoders, NoMediaSigning };

camsim::Scenario scenarioFor(Variant variant) {
    camsim::Scenario s = signingScenario();
    switch (variant) {
        case Variant::Full:
            break;
        case Variant::NoUserPath:
            // Only the factory path stays assigned, so the tab reports no user path.
            s.inventory.mediaSigningAssignments = {"fp"};
            break;
        case Variant::NoUserKeys:
            // The camera reports no user signing keys, which the tab shows as "User assignment
            // supported: false".
            s.capabilities.userMediaSigningKeySupported = false;
            break;
        case Variant::NoEncoders:
            // Only the JPEG encoder remains, and it neither signs nor can, so the encoder list
            // renders empty.
            s.media.videoEncoders = {{.token = "enc-jpeg", .encoding = "JPEG"}};
            break;
        case Variant::NoMediaSigning:
            // Both capability fields are cleared, so that neither one can make the tab treat Media
            // Signing as available.
            s.capabilities.mediaSigning = false;
            s.capabilities.mediaSigningSupported = std::nullopt;
            break;
    }
    return s;
}

}  // namespace

// QTest::addColumn<Variant> and QFETCH need Variant registered as a Qt metatype.
Q_DECLARE_METATYPE(Variant)

class MediaSigningTabTest : public QObject {
    Q_OBJECT

  private slots:
    // Each row gives the status text, the path and encoder lists, and the button letters that the
    // inspection of one scenario must produce.
    void rendersWhatTheCameraAllows_data() {
        QTest::addColumn<Variant>("variant");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("encoders");
        QTest::addColumn<QString>("buttons");
        // The rows append "true" or "false" to this prefix, depending on whether the camera
        // supports user keys.
        const QString factoryAndUser = QStringLiteral("Factory path: fp\nUser path: up\nUser assignment supported: ");
        // The factory path is never offered; the JPEG encoder neither signs nor can.
        const QStringList paths{QStringLiteral("np (ops)"), QStringLiteral("up")};
        // enc-jpeg is absent from this list, while enc-legacy is still offered: it is signed, even
        // though its options deny signing.
        const QStringList encoders{QStringLiteral("enc-h264 (H264, signed=true)"),
                                   QStringLiteral("enc-h265 (H265, signed=false)"),
                                   QStringLiteral("enc-legacy (H264, signed=true)")};
        // With a user path assigned and encoders able to sign, all six actions are available.
        QTest::newRow("user identity assigned")
            << Variant::Full << factoryAndUser + "true" << paths << encoders << QStringLiteral("AREDBC");
        // With nothing but the factory path, remove has nothing to return from, so only R is off.
        QTest::newRow("factory signing only")
            << Variant::NoUserPath
            << QStringLiteral("Factory path: fp\nUser path: none (factory signing)\nUser assignment supported: true")
            << paths << encoders << QStringLiteral("A-EDBC");
        // Without user keys, only enable and disable remain, yet the paths are still listed.
        QTest::newRow("no user keys") << Variant::NoUserKeys << factoryAndUser + "false" << paths << encoders
                                      << QStringLiteral("--ED--");
        // With no encoder able to sign, enable and disable are off, while assignment and
        // enrollment stay available.
        QTest::newRow("no encoder that can sign")
            << Variant::NoEncoders << factoryAndUser + "true" << paths << QStringList{} << QStringLiteral("AR--BC");
        // An unsupported camera gets empty lists and no actions at all.
        QTest::newRow("no Media Signing")
            << Variant::NoMediaSigning << QStringLiteral("Media signing is not supported by this camera.")
            << QStringList{} << QStringList{} << QStringLiteral("------");
    }

    void rendersWhatTheCameraAllows() {
        QFETCH(Variant, variant);
        QFETCH(QString, status);
        QFETCH(QStringList, paths);
        QFETCH(QStringList, encoders);
        QFETCH(QString, buttons);
        auto camera = startCamera(scenarioFor(variant));
        apptest::Harness h;
        auto d = h.makeDesktop();
        // Before any inspection, every action is disabled, whatever the scenario.
        QCOMPARE(buttonStates(*d), QStringLiteral("------"));
        typeConnection(*d, *camera);

        QCOMPARE(press(*d, d->signing.inspect), kReadBack);
        QVERIFY2(h.prompter->errors.isEmpty(), qPrintable(h.prompter->errors.join('\n')));
        QCOMPARE(d->signing.status->text(), status);
        QCOMPARE(items(d->signing.path), paths);
        QCOMPARE(items(d->signing.encoder), encoders);
        // Nothing is preselected after rendering, so any change needs an explicit choice by the
        // operator.
        QCOMPARE(d->signing.path->currentIndex(), -1);
        QCOMPARE(d->signing.encoder->currentIndex(), -1);
        QCOMPARE(buttonStates(*d), buttons);
        // The rendered report keeps the URL it was read from, the inspected URL that the refusal
        // cases below change.
        QCOMPARE(d->signing.report.DeviceURL, camera->deviceUrl());
    }

    // Assign, return to factory, enable and disable on one camera: each change reaches the camera,
    // and the fresh inspection is on the tab before the status line reports the result.
    void changesAreReadBackAndShownFirst() {
        auto camera = startCamera(signingScenario());
        apptest::Harness h;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        // The snapshot is taken inside operationFinished. If the tab were re-rendered after that
        // signal, the snapshot would hold the older text and would differ from shownNow() once
        // press returns.
        QString shownAtResult;
        connect(d.get(), &app::desktop::operationFinished, this,
                [&] { shownAtResult = d->signing.status->text() + "|" + items(d->signing.encoder).join(','); });
        const auto shownNow = [&] { return d->signing.status->text() + "|" + items(d->signing.encoder).join(','); };
        QCOMPARE(press(*d, d->signing.inspect), kReadBack);

        // Paths are chosen by their displayed label, with the alias in parentheses.
        d->signing.path->setCurrentText(QStringLiteral("np (ops)"));
        QCOMPARE(press(*d, d->signing.assign), kReadBack);
        // np takes the user slot that up held, and the factory path stays first.
        QCOMPARE(assignments(*camera), (std::vector<std::string>{"fp", "np"}));
        QVERIFY(d->signing.status->text().contains(QStringLiteral("User path: np\n")));
        // The re-render clears the selection, so the next action needs a new choice.
        QCOMPARE(d->signing.path->currentIndex(), -1);
        QCOMPARE(shownAtResult, shownNow());

        QCOMPARE(press(*d, d->signing.remove), kReadBack);
        QCOMPARE(assignments(*camera), std::vector<std::string>{"fp"});
        QVERIFY(d->signing.status->text().contains(QStringLiteral("User path: none (factory signing)")));
        // Matches the "factory signing only" row: with no user path, remove is disabled.
        QCOMPARE(buttonStates(*d), QStringLiteral("A-EDBC"));
        QCOMPARE(shownAtResult, shownNow());

        d->signing.encoder->setCurrentText(QStringLiteral("enc-h265 (H265, signed=false)"));
        QCOMPARE(press(*d, d->signing.enable), kReadBack);
        QCOMPARE(signedState(*camera, "enc-h265"), true);
        // The label is rebuilt from the new inspection, so it now reads signed=true.
        QVERIFY(items(d->signing.encoder).contains(QStringLiteral("enc-h265 (H265, signed=true)")));
        QCOMPARE(d->signing.encoder->currentIndex(), -1);
        QCOMPARE(shownAtResult, shownNow());

        // The options deny signing to this encoder, which does not stop turning it off.
        d->signing.encoder->setCurrentText(QStringLiteral("enc-legacy (H264, signed=true)"));
        // Disable is sent even though the encoder's options deny signing; the test only requires
        // that it turns signing off.
        QCOMPARE(press(*d, d->signing.disable), kReadBack);
        QCOMPARE(signedState(*camera, "enc-legacy"), false);
        // Now it neither signs nor can, so it is no longer offered.
        QCOMPARE(items(d->signing.encoder), (QStringList{QStringLiteral("enc-h264 (H264, signed=true)"),
                                                         QStringLiteral("enc-h265 (H265, signed=true)")}));
        QCOMPARE(shownAtResult, shownNow());
        QVERIFY2(h.prompter->errors.isEmpty(), qPrintable(h.prompter->errors.join('\n')));
    }

    // A camera that acknowledges the add but keeps nothing: the failure is reported and the last
    // rendering stays, so the operator still sees what the camera holds.
    void failedChangeKeepsTheLastView() {
        auto scenario = signingScenario();
        // The camera acknowledges assignment changes but keeps none of them, so the read back
        // after the change no longer shows the requested path.
        scenario.quirks.ignoreMediaSigningAssignmentChanges = true;
        auto camera = startCamera(std::move(scenario));
        apptest::Harness h;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        QCOMPARE(press(*d, d->signing.inspect), kReadBack);
        const QString before = d->signing.status->text();

        d->signing.path->setCurrentText(QStringLiteral("np (ops)"));
        const QString status = press(*d, d->signing.assign);
        // The failure names the path the operator asked for.
        QVERIFY2(status.startsWith(QStringLiteral("Operation failed: camera did not retain Media Signing user "
                                                  "assignment \"np\"")),
                 qPrintable(status));
        QCOMPARE(h.prompter->errors.size(), 1);
        // The status still shows the inspection from before the change, and the choice stays
        // selected so the operator can try again.
        QCOMPARE(d->signing.status->text(), before);
        QCOMPARE(d->signing.path->currentText(), QStringLiteral("np (ops)"));
    }

    // Refusals decided in the window: the camera receives nothing.
    void refusesBeforeSending_data() {
        // Each row presses one change button, with either the connection fields edited after
        // inspection or a required choice left empty.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("deviceURL");  // "" keeps the inspected one
        QTest::addColumn<QString>("username");   // "" keeps the inspected one
        QTest::addColumn<bool>("choose");        // select a path or encoder first
        QTest::addColumn<QString>("error");
        // A path and an encoder are chosen, so the stale URL is the only reason to refuse.
        QTest::newRow("assign after the device URL changed") << "assign"
                                                             << "http://localhost:%1/onvif/device_service"
                                                             << "" << true << kNotCurrent;
        QTest::newRow("disable after the username changed") << "disable"
                                                            << ""
                                                            << "operator" << true << kNotCurrent;
        // Remove needs no selection, so a stale URL alone must stop it.
        QTest::newRow("return to factory after the device URL changed") << "remove"
                                                                        << "http://localhost:%1/onvif/device_service"
                                                                        << "" << false << kNotCurrent;
        // With the connection unchanged, the only thing missing is the selection, and the error
        // names it.
        QTest::newRow("assign without a path") << "assign"
                                               << ""
                                               << "" << false << "select a certificate path first";
        QTest::newRow("enable without an encoder") << "enable"
                                                   << ""
                                                   << "" << false << "select a video encoder first";
    }

    void refusesBeforeSending() {
        QFETCH(QString, button);
        QFETCH(QString, deviceURL);
        QFETCH(QString, username);
        QFETCH(bool, choose);
        QFETCH(QString, error);
        auto camera = startCamera(signingScenario());
        apptest::Harness h;
        auto d = h.makeDesktop();
        typeConnection(*d, *camera);
        QCOMPARE(press(*d, d->signing.inspect), kReadBack);
        const auto& s = d->signing;
        // Both are selected whichever button is pressed, so a single flag covers assign, enable
        // and disable.
        if (choose) {
            s.path->setCurrentText(QStringLiteral("np (ops)"));
            s.encoder->setCurrentText(QStringLiteral("enc-h264 (H264, signed=true)"));
        }
        // Another name for the same camera, so a request would still reach it.
        if (!deviceURL.isEmpty()) d->deviceURL->setText(deviceURL.arg(camera->httpPort()));
        if (!username.isEmpty()) d->username->setText(username);
        // Clears the log so that only operations caused by the click are counted.
        camera->clearOperations();

        // Any name other than the first three maps to disable.
        QPushButton* pressed = button == "assign"   ? s.assign
                               : button == "remove" ? s.remove
                               : button == "enable" ? s.enable
                                                    : s.disable;
        // The button is enabled, so the refusal must come from the click handler and not from a
        // disabled widget.
        QVERIFY(pressed->isEnabled());
        QTest::mouseClick(pressed, Qt::LeftButton);
        // No background operation was started.
        QVERIFY(!d->busy());
        QCOMPARE(h.prompter->errors, QStringList{error});
        QCOMPARE(d->status->text(), error);
        QVERIFY(camera->operations().empty());
        // The initial assignments are unchanged, which confirms that nothing was sent.
        QCOMPARE(assignments(*camera), (std::vector<std::string>{"fp", "up"}));
    }
};

// Generates main() for the test object. The .moc include supplies the meta-object code that
// Q_OBJECT needs in this source file.
QTEST_MAIN(MediaSigningTabTest)
#include "media_signing_test.moc"
