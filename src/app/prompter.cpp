// SPDX-License-Identifier: Apache-2.0
#include "app/prompter.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace app {

namespace {

// Opens the dialog window-modal; `chosen` gets its first selected path, or nothing when cancelled.
void openFileDialog(QFileDialog* dialog, std::function<void(std::optional<QString>)> chosen) {
    // The dialog deletes itself once closed; the handler reads the selection when finished fires
    // and, connected with the dialog as context, goes away with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        const QStringList files = dialog->selectedFiles();
        // An accepted dialog with no selection is reported the same as a cancel.
        if (result == QDialog::Accepted && !files.isEmpty())
            chosen(files.front());
        else
            chosen(std::nullopt);
    });
    // open() shows the dialog window-modal and returns at once, so the answer arrives only through
    // the finished handler.
    dialog->open();
}

}  // namespace

void DialogPrompter::showError(QWidget* parent, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), QString(), QMessageBox::Ok, parent);
    // Error texts carry what the camera said; markup in them is shown, not obeyed.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void DialogPrompter::confirm(QWidget* parent, const QString& title, const QString& text,
                             std::function<void(bool)> answer) {
    auto* box = new QMessageBox(QMessageBox::Question, title, QString(), QMessageBox::Yes | QMessageBox::No, parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    // With No as both default and escape button, pressing Enter or Esc declines.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, answer = std::move(answer)](int) {
        // Only a click on Yes yields true; any other way of closing the box yields false.
        answer(box->clickedButton() == box->button(QMessageBox::Yes));
    });
    box->open();
}

void DialogPrompter::chooseFolder(QWidget* parent, std::function<void(std::optional<QString>)> chosen) {
    // Allocated on the heap; openFileDialog makes it delete itself on close.
    auto* dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    openFileDialog(dialog, std::move(chosen));
}

void DialogPrompter::chooseFile(QWidget* parent, const QStringList& extensions,
                                std::function<void(std::optional<QString>)> chosen) {
    auto* dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QStringList patterns;
    // Each extension is prefixed with "*", so ".pem" becomes "*.pem"; with no extensions no filter
    // is set and all files are offered.
    for (const auto& extension : extensions) patterns << QStringLiteral("*") + extension;
    if (!patterns.isEmpty()) dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
    openFileDialog(dialog, std::move(chosen));
}

}  // namespace app
