// SPDX-License-Identifier: Apache-2.0
// orbelinTheme: the application's one, always dark, theme.
#pragma once

#include <string_view>

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;

namespace app {

inline constexpr int kThemePadding = 8;
inline constexpr int kThemeInputRadius = 7;
inline constexpr int kCardRadius = 9;

// The theme's named colours ("background", "button", "disabled", "foreground", "hover", "hyperlink",
// "inputBackground", "placeholder", "primary", "selection", "separator"); any other name gets the
// dark default the toolkit's palette would use.
[[nodiscard]] QColor themeColor(std::string_view name);

// Panel colours drawn by surfaceCard.
[[nodiscard]] inline QColor panelColor() {
    return QColor(0x0D, 0x15, 0x20);
}
[[nodiscard]] inline QColor cardColor() {
    return QColor(0x13, 0x1E, 0x2D);
}

[[nodiscard]] QPalette orbelinPalette();
[[nodiscard]] QString orbelinStyleSheet();

// Applies the palette and style sheet application-wide, so every widget, later ones included, is dark.
void installOrbelinTheme(QApplication& application);

}  // namespace app
