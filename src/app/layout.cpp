// SPDX-License-Identifier: Apache-2.0
#include "app/layout.h"

#include <QApplication>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/theme.h"
#include "base/text.h"

namespace app {

QLabel* boldLabel(const QString& text) {
    // The label's current font is copied and only its weight is changed, so size and family follow
    // the style.
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QFrame* separator() {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    // Without background filling, the palette's Window colour set below would not be painted on
    // the one-pixel line.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, themeColor("separator"));
    line->setPalette(palette);
    return line;
}

QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback) {
    // The current style supplies the fallback pixmap when the named theme icon is not found.
    return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

QScrollArea* verticalScroll(QWidget* content) {
    auto* scroll = new QScrollArea;
    scroll->setWidget(content);
    // A resizable widget follows the viewport's width, which together with the disabled horizontal
    // bar makes content wrap instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Neither the viewport nor the content fills its background, so the colour behind the scroll
    // area shows through.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return scroll;
}

QScrollArea* paddedPage(QWidget* content) {
    auto* padded = new QWidget;
    auto* column = new QVBoxLayout(padded);
    column->setContentsMargins(kThemePadding, kThemePadding, kThemePadding, kThemePadding);
    column->addWidget(content);
    // The stretch takes the leftover height, so short content stays at the top of the page.
    column->addStretch(1);
    return verticalScroll(padded);
}

QString fromView(std::string_view text) {
    // The size is passed explicitly, so the view needs no terminating NUL.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string trimmedText(const QLineEdit* entry) {
    // The temporary std::string lives until the end of this statement, so the trimmed view is
    // copied into the result before that string is destroyed.
    return std::string(base::trimSpace(entry->text().toStdString()));
}

QLineEdit* entryWith(const QString& text, const QString& placeholder) {
    auto* entry = new QLineEdit(text);
    entry->setPlaceholderText(placeholder);
    return entry;
}

}  // namespace app
