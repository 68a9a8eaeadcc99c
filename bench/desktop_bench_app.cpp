// SPDX-License-Identifier: Apache-2.0
// The desktop exactly as main() builds it, which then inspects the camera named by OV_BENCH_DEVICE_URL,
// OV_BENCH_USERNAME and OV_BENCH_PASSWORD once, as an operator pressing "Inspect TLS" would, and
// prints "inspected: <status>" when the result is shown. It stays open until it is stopped, so the
// driver can read its resident memory afterwards.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include "app/desktop.h"
#include "app/theme.h"
#include "version/version.h"

int main(int argc, char** argv) {
    const QString id = QString::fromLatin1(app::kApplicationId.data(), app::kApplicationId.size());
    QApplication::setOrganizationName(QStringLiteral("Orbelin"));
    QApplication::setApplicationName(QString::fromUtf8(version::kProductName.data(), version::kProductName.size()));
    QApplication::setApplicationVersion(QString::fromStdString(version::Version()));
    QApplication::setDesktopFileName(id);
    QApplication application(argc, argv);
    app::installOrbelinTheme(application);

    app::desktop::Dependencies dependencies;
    dependencies.settings =
        std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, id, QStringLiteral("preferences"));
    app::desktop desktop(&application, std::move(dependencies));
    desktop.window->show();

    const QString url = qEnvironmentVariable("OV_BENCH_DEVICE_URL");
    if (!url.isEmpty()) {
        QObject::connect(&desktop, &app::desktop::operationFinished, &desktop, [&desktop] {
            std::printf("inspected: %s\n", qPrintable(desktop.status->text()));
            std::fflush(stdout);
        });
        QTimer::singleShot(0, &desktop, [&desktop, url] {
            desktop.deviceURL->setText(url);
            desktop.username->setText(qEnvironmentVariable("OV_BENCH_USERNAME"));
            desktop.password->setText(qEnvironmentVariable("OV_BENCH_PASSWORD"));
            desktop.inspectButton->click();
        });
    }
    const int code = application.exec();
    if (app::runningTasks() > 0) std::_Exit(code);
    return code;
}
