// SPDX-License-Identifier: Apache-2.0
#include "app/widgets.h"

#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/theme.h"

namespace app {

namespace {

constexpr int kHighlightStrokeWidth = 2;
constexpr int kHighlightRadius = 5;

}  // namespace

// The layout is installed on the card and takes content as its child, inset by kThemePadding on
// every side from the rounded fill.
SurfaceCard::SurfaceCard(QWidget* content, const QColor& fill, QWidget* parent) : QWidget(parent), m_fill(fill) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kThemePadding, kThemePadding, kThemePadding, kThemePadding);
    layout->addWidget(content);
}

void SurfaceCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // With no pen, only the fill is drawn: the whole rect with corners of kCardRadius.
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    painter.drawRoundedRect(rect(), kCardRadius, kCardRadius);
}

HighlightFrame::HighlightFrame(QWidget* child, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    // Margin of 2 + 1 = 3 pixels leaves room for the stroke around the child.
    const int margin = kHighlightStrokeWidth + 1;
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(child);
}

void HighlightFrame::setStrokeColor(const QColor& color) {
    m_stroke = color;
    update();
}

void HighlightFrame::paintEvent(QPaintEvent*) {
    // The stroke starts transparent, so nothing is painted until a colour with alpha is set, for
    // instance by animating strokeColor.
    if (m_stroke.alpha() == 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(m_stroke, kHighlightStrokeWidth));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so insetting by half its width (1.0) keeps the whole 2-pixel
    // stroke inside the widget.
    const qreal inset = kHighlightStrokeWidth / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), kHighlightRadius, kHighlightRadius);
}

MarkdownLabel::MarkdownLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::MarkdownText);
}

void MarkdownLabel::setMarkdown(const QString& markdown) {
    m_markdown = markdown;
    setText(markdownForDisplay(markdown));
}

QString markdownForDisplay(const QString& markdown) {
    // Two spaces, a line feed and any spaces after it; static so the pattern compiles once.
    // Example: "- a  \n  b" becomes "- a", U+2028, "b".
    static const QRegularExpression hardBreak(QStringLiteral("  \n *"));
    QString shown = markdown;
    shown.replace(hardBreak, QString(QChar::LineSeparator));
    return shown;
}

}  // namespace app
