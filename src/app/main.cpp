// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel: the desktop application.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include <QApplication>
#include <QSettings>
#include <QWidget>

#include "app/desktop.h"
#include "app/theme.h"
#include "version/version.h"

int main(int argc, char** argv) {
    if (version::isVersionSwitch(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0))) {
        std::printf("%s\n", version::Full().c_str());
        return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    }

    const QString id = QString::fromLatin1(app::kApplicationId.data(), app::kApplicationId.size());
    QApplication::setOrganizationName(QStringLiteral("Orbelin"));
    QApplication::setApplicationName(QString::fromUtf8(version::kProductName.data(), version::kProductName.size()));
    QApplication::setApplicationVersion(QString::fromStdString(version::Version()));
    QApplication::setDesktopFileName(id);
    QApplication application(argc, argv);
    app::installOrbelinTheme(application);

    app::desktop::Dependencies dependencies;
    // The preference store is scoped by the application identifier.
    dependencies.settings =
        std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, id, QStringLiteral("preferences"));
    app::desktop desktop(&application, std::move(dependencies));
    desktop.window->show();
    const int code = application.exec();
    // Note: a camera operation still running reports to objects that are about to go away; nothing
    // needs to be shut down (preferences are written as they change), so leave at once.
    if (app::runningTasks() > 0) std::_Exit(code);
    return code;
}
