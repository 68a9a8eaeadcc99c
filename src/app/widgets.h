// SPDX-License-Identifier: Apache-2.0
// The painted shapes of the layout (cards, the password highlight) and the Markdown page label.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace app {

// The content, padded by the theme padding, over a rounded rectangle of the fill colour.
class SurfaceCard final : public QWidget {
    Q_OBJECT

  public:
    SurfaceCard(QWidget* content, const QColor& fill, QWidget* parent = nullptr);
    [[nodiscard]] QColor fill() const { return m_fill; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor m_fill;
};

// A rounded outline drawn behind (around) one child widget; its stroke colour is animated to draw
// the eye to the field.
class HighlightFrame final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor strokeColor READ strokeColor WRITE setStrokeColor)

  public:
    explicit HighlightFrame(QWidget* child, QWidget* parent = nullptr);
    [[nodiscard]] QColor strokeColor() const { return m_stroke; }
    void setStrokeColor(const QColor& color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor m_stroke = Qt::transparent;
};

// A label showing a Markdown page. Qt's Markdown reader turns a hard line break ("  \n") into a new
// paragraph, which inside a list item starts a new bullet; the label shows those breaks as line
// separators so each item keeps its lines. markdown() is the page exactly as it was given.
class MarkdownLabel final : public QLabel {
    Q_OBJECT

  public:
    explicit MarkdownLabel(QWidget* parent = nullptr);
    void setMarkdown(const QString& markdown);
    [[nodiscard]] const QString& markdown() const { return m_markdown; }

  private:
    QString m_markdown;
};

// The text MarkdownLabel gives Qt for a page: hard breaks and the indentation after them become one
// line separator.
[[nodiscard]] QString markdownForDisplay(const QString& markdown);

}  // namespace app
