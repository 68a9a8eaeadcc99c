// SPDX-License-Identifier: Apache-2.0
// The password the operator asked to remember, through a real Secret Service.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/desktop.h"
#include "app/desktop_harness.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "credentials/credentials.h"

class VaultTest : public QObject {
    Q_OBJECT

  private slots:
    void rememberedPasswordServesTheNextInspection() {
        auto scenario = camsim::loadScenario(OV_DEMO_SCENARIO);
        QVERIFY2(scenario, scenario ? "" : scenario.error().text().c_str());
        auto started = camsim::Camera::start(std::move(*scenario));
        QVERIFY2(started, started ? "" : started.error().text().c_str());
        const auto& camera = **started;
        const QString url = QString::fromStdString(camera.deviceUrl());
        const QString refreshed = QStringLiteral("TLS state refreshed without changing the camera.");

        apptest::Harness h;
        // Makes the harness use the system vault, so credentials::Load below reads the same store
        // the desktop writes to.
        h.useSystemVault = true;
        {
            auto d = h.makeDesktop();
            // Ticking the remember box before the inspection is what makes the desktop store the
            // password once the inspection succeeds.
            d->remember->setChecked(true);
            QTest::keyClicks(d->deviceURL, url);
            QTest::keyClicks(d->password, QString::fromStdString(camera.password()));
            QTest::mouseClick(d->inspectButton, Qt::LeftButton);
            QVERIFY(apptest::waitForOperation(*d));
            QCOMPARE(d->status->text(), refreshed);
        }
        // The first desktop's scope has already closed, so this shows the stored entry outlives
        // that window; it is looked up by device URL and username.
        auto stored = credentials::Load(base::Context::background(), camera.deviceUrl(), camera.username());
        QVERIFY2(stored, stored ? "" : stored.error().text().c_str());
        QCOMPARE(*stored, camera.password());

        // Next time the blank password field is filled from the vault.
        auto d = h.makeDesktop();
        QTest::keyClicks(d->deviceURL, url);
        QTest::mouseClick(d->inspectButton, Qt::LeftButton);
        QVERIFY(apptest::waitForOperation(*d));
        QCOMPARE(d->status->text(), refreshed);
        QCOMPARE(d->password->text().toStdString(), camera.password());
        // An empty error list shows the second inspection finished without reporting any error
        // through the prompter.
        QVERIFY(h.prompter->errors.isEmpty());
    }
};

QTEST_MAIN(VaultTest)
#include "vault_test.moc"
