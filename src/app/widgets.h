// SPDX-License-Identifier: Apache-2.0
// The two painted shapes of the layout: cards and the password highlight.
#pragma once

#include <QColor>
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

}  // namespace app
