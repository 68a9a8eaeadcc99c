// SPDX-License-Identifier: Apache-2.0
// A fresh desktop per test with answered dialogs, an in-memory vault and preferences in a temporary
// folder, never the user's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QSettings>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "app/desktop.h"
#include "app/prompter.h"
#include "app/vault.h"

namespace apptest {

// Records what the desktop shows and answers its questions like an operator would.
class FakePrompter final : public app::Prompter {
  public:
    QStringList errors;
    QStringList questionTitles;
    QStringList questions;
    QStringList lastExtensions;
    bool nextAnswer = false;
    std::optional<QString> nextPath;

    void showError(QWidget*, const QString& text) override { errors << text; }
    void confirm(QWidget*, const QString& title, const QString& text, std::function<void(bool)> answer) override {
        questionTitles << title;
        questions << text;
        answer(nextAnswer);
    }
    void chooseFolder(QWidget*, std::function<void(std::optional<QString>)> chosen) override { chosen(nextPath); }
    void chooseFile(QWidget*, const QStringList& extensions,
                    std::function<void(std::optional<QString>)> chosen) override {
        lastExtensions = extensions;
        chosen(nextPath);
    }
};

// An in-memory vault, shared by the GUI thread and background tasks.
class FakeVault {
  public:
    [[nodiscard]] app::Vault functions();

    void storePassword(const std::string& url, const std::string& user, std::string password);
    void storePin(const std::string& url, const std::string& user, base::Bytes pin);
    [[nodiscard]] std::optional<std::string> password(const std::string& url, const std::string& user) const;
    [[nodiscard]] std::optional<base::Bytes> pin(const std::string& url, const std::string& user) const;
    void failSaves(std::string text);  // every save fails with this text
    void failLoads();                  // every lookup fails as an unreachable vault does
    [[nodiscard]] int loads() const;
    // Password and pin lookups made on that thread.
    [[nodiscard]] int lookupsOn(std::thread::id thread) const;
    [[nodiscard]] int lookups() const;

  private:
    mutable std::mutex m_mu;
    std::map<std::pair<std::string, std::string>, std::string> m_passwords;
    std::map<std::pair<std::string, std::string>, base::Bytes> m_pins;
    std::optional<std::string> m_saveError;
    bool m_failLoads = false;
    int m_loads = 0;
    std::vector<std::thread::id> m_lookupThreads;
};

struct Harness {
    Harness();
    // A new desktop over the same preferences, vault and prompter.
    [[nodiscard]] std::unique_ptr<app::desktop> makeDesktop(base::Duration deadline = app::kOperationDeadline);
    [[nodiscard]] QString settingsFile() const;

    QTemporaryDir dir;
    std::shared_ptr<FakePrompter> prompter = std::make_shared<FakePrompter>();
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
    bool useSystemVault = false;  // the OS credential vault instead of `vault`
    bool useDialogs = false;      // Qt's real dialogs instead of `prompter`
};

// Waits for the runner to show the result of the operation it runs.
[[nodiscard]] bool waitForOperation(app::desktop& d, int timeoutMs = 60000);

}  // namespace apptest
