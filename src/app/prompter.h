// SPDX-License-Identifier: Apache-2.0
// The dialogs the desktop opens. They are all asynchronous (opened window-modal, answered through a
// callback), so the GUI thread never spins a nested event loop; tests substitute their own answers.
#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace app {

class Prompter {
  public:
    virtual ~Prompter() = default;

    virtual void showError(QWidget* parent, const QString& text) = 0;
    // `answer` is called once with true for the confirming button. Dropping it uncalled counts as "no".
    virtual void confirm(QWidget* parent, const QString& title, const QString& text,
                         std::function<void(bool)> answer) = 0;
    // `chosen` gets the folder or file, or nothing when the operator cancels.
    virtual void chooseFolder(QWidget* parent, std::function<void(std::optional<QString>)> chosen) = 0;
    virtual void chooseFile(QWidget* parent, const QStringList& extensions,
                            std::function<void(std::optional<QString>)> chosen) = 0;
};

// Qt's message boxes and file dialogs.
class DialogPrompter final : public Prompter {
  public:
    void showError(QWidget* parent, const QString& text) override;
    void confirm(QWidget* parent, const QString& title, const QString& text, std::function<void(bool)> answer) override;
    void chooseFolder(QWidget* parent, std::function<void(std::optional<QString>)> chosen) override;
    void chooseFile(QWidget* parent, const QStringList& extensions,
                    std::function<void(std::optional<QString>)> chosen) override;
};

}  // namespace app
