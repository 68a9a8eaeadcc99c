// SPDX-License-Identifier: Apache-2.0
// The pending-journal list against a real preference file and real folders.
#include <filesystem>
#include <fstream>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "app/pending_journals.h"

namespace {

// "{D}" stands for the data folder, "{W}" for the working folder.
QString expand(const QTemporaryDir& dir, QString path) {
    // Both placeholders are replaced in the same string, so table rows stay independent of where
    // the temporary folder is made.
    return path.replace("{D}", dir.filePath("data")).replace("{W}", dir.filePath("work"));
}

QStringList expandAll(const QTemporaryDir& dir, const QStringList& paths) {
    QStringList out;
    for (const auto& p : paths) out << expand(dir, p);
    return out;
}

QStringList toList(const std::vector<std::string>& paths) {
    QStringList out;
    for (const auto& p : paths) out << QString::fromStdString(p);
    return out;
}

}  // namespace

// One table-driven test: each row sets up folders, files and a stored preference, optionally
// applies remember or forget, and checks both the stored list and the candidate list.
class PendingJournalsTest : public QObject {
    Q_OBJECT

  private slots:
    void candidatesRememberAndForget_data() {
        QTest::addColumn<QString>("stored");  // the raw preference value; "-" for none
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("dataFolder");
        QTest::addColumn<QString>("op");  // "", "remember" or "forget"
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("wantStored");  // after op; ignored without op
        QTest::addColumn<QStringList>("want");        // pendingJournalPaths after op

        // The data folder's default journal and the same name in the working folder; the expected
        // lists show both even where no such file was created.
        const QString defaults = "{D}/camera.enrollment.json";
        const QString fallback = "{W}/camera.enrollment.json";
        // The expected order is the stored entries, then names found in the folders that are not
        // yet listed, then the defaults. "sub/.." is collapsed, surrounding blanks are trimmed, a
        // relative name is resolved against the working folder, notes.json is skipped because it
        // lacks the enrollment suffix, and a is not repeated.
        QTest::newRow("preference and folder search name a file once")
            << R"(["{D}/a.enrollment.json", "{W}/sub/../b.enrollment.json", "  rel.enrollment.json "])"
            << QStringList{"{D}/a.enrollment.json", "{D}/c.enrollment.json", "{D}/notes.json", "{W}/b.enrollment.json"}
            << true << ""
            << "" << QStringList{}
            << QStringList{"{D}/a.enrollment.json",
                           "{W}/b.enrollment.json",
                           "{W}/rel.enrollment.json",
                           "{D}/c.enrollment.json",
                           defaults,
                           fallback};
        // The working folder is searched too: z, found there, is written into the stored list
        // together with the defaults.
        QTest::newRow("remember of a listed path stores the list with newly found files")
            << R"(["{D}/a.enrollment.json"])" << QStringList{"{D}/a.enrollment.json", "{W}/z.enrollment.json"} << true
            << "remember"
            << "{D}/a.enrollment.json"
            << QStringList{"{D}/a.enrollment.json", "{W}/z.enrollment.json", defaults, fallback}
            << QStringList{"{D}/a.enrollment.json", "{W}/z.enrollment.json", defaults, fallback};
        // With nothing stored, remember starts from the current defaults and appends the trimmed
        // name, resolved against the working folder.
        QTest::newRow("remember of a relative path appends it made absolute")
            << "-" << QStringList{} << true << "remember"
            << " new.enrollment.json" << QStringList{defaults, fallback, "{W}/new.enrollment.json"}
            << QStringList{defaults, fallback, "{W}/new.enrollment.json"};
        // Forget removes the path from the stored list only; since the file still exists, the
        // candidate list shows it again, after the stored entries.
        QTest::newRow("forget of a data-folder path; the folder search finds it again")
            << R"(["{D}/a.enrollment.json", "/elsewhere/x.enrollment.json"])" << QStringList{"{D}/a.enrollment.json"}
            << true << "forget"
            << "{D}/a.enrollment.json" << QStringList{"/elsewhere/x.enrollment.json", defaults, fallback}
            << QStringList{"/elsewhere/x.enrollment.json", defaults, fallback, "{D}/a.enrollment.json"};
        // The stored value is JSON without its closing bracket; it is read as empty, and remember
        // rewrites it as a valid array.
        QTest::newRow("unreadable preference counts as empty and is replaced")
            << R"(["{D}/a.enrollment.json")" << QStringList{} << true << "remember"
            << "{D}/j.enrollment.json" << QStringList{defaults, fallback, "{D}/j.enrollment.json"}
            << QStringList{defaults, fallback, "{D}/j.enrollment.json"};
        // With no data folder, the data folder is not searched, and the default becomes the bare
        // name, so defaults and fallback are the same path and it appears once.
        QTest::newRow("without a data folder the default is the working folder's")
            << "-" << QStringList{"{D}/a.enrollment.json"} << false << ""
            << "" << QStringList{} << QStringList{fallback};
    }

    void candidatesRememberAndForget() {
        QFETCH(QString, stored);
        QFETCH(QStringList, files);
        QFETCH(bool, dataFolder);
        QFETCH(QString, op);
        QFETCH(QString, path);
        QFETCH(QStringList, wantStored);
        QFETCH(QStringList, want);

        // A new temporary folder for each row, so no row sees another row's files or preference.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath("data"));
        QVERIFY(QDir(dir.path()).mkpath("work"));
        // Each file holds only "{}", so the folder search must go by name alone.
        for (const auto& f : files) std::ofstream(expand(dir, f).toStdString()) << "{}";

        app::PendingJournalStore store;
        store.settingsFile = dir.filePath("preferences.ini");
        store.settingsFormat = QSettings::IniFormat;
        store.places.workingDir = dir.filePath("work").toStdString();
        // An empty dataDir means there is no data folder; the default path is then the bare
        // relative name.
        store.places.dataDir = dataFolder ? dir.filePath("data").toStdString() : std::string();
        store.places.defaultPath =
            dataFolder ? dir.filePath("data/camera.enrollment.json").toStdString() : "camera.enrollment.json";
        const QString key = QString::fromStdString(std::string(app::kPendingJournalsPreference));
        // "-" writes no preference at all, which differs from writing an unreadable value.
        if (stored != "-") {
            // The temporary QSettings is destroyed at the end of the statement and writes its
            // value to disk before the store reads the file.
            QSettings(store.settingsFile, QSettings::IniFormat).setValue(key, expand(dir, stored));
        }

        if (op == "remember") app::rememberPendingJournal(store, expand(dir, path).toStdString());
        if (op == "forget") app::forgetPendingJournal(store, expand(dir, path).toStdString());
        // After remember or forget, the preference must be a JSON array of strings, read through a
        // fresh QSettings so the check sees what reached the file.
        if (!op.isEmpty()) {
            const QSettings settings(store.settingsFile, QSettings::IniFormat);
            const auto doc = QJsonDocument::fromJson(settings.value(key).toString().toUtf8());
            QVERIFY(doc.isArray());
            QStringList got;
            for (const auto& entry : doc.array()) got << entry.toString();
            QCOMPARE(got, expandAll(dir, wantStored));
        }
        QCOMPARE(toList(app::pendingJournalPaths(store)), expandAll(dir, want));
    }
};

// Nothing here needs widgets, so only the non-GUI application object is made.
QTEST_GUILESS_MAIN(PendingJournalsTest)
#include "pending_journals_test.moc"
