// SPDX-License-Identifier: Apache-2.0
#include "app/theme.h"

#include <array>
#include <utility>

#include <QApplication>
#include <QStyleFactory>

namespace app {

namespace {

// A name paired with a packed RGB value; the names are literals, so the views stay valid for the
// program's whole run.
struct NamedColor {
    std::string_view name;
    QRgb rgb;
};

// Searched before kDarkDefaults, so a name placed in both lists would take its value from here.
constexpr std::array kColors{
    NamedColor{"background", 0x090E16},      NamedColor{"button", 0x18273A},      NamedColor{"disabled", 0x8999AE},
    NamedColor{"foreground", 0xE6EEF8},      NamedColor{"hover", 0x23364E},       NamedColor{"hyperlink", 0x4C9EFF},
    NamedColor{"inputBackground", 0x0C141F}, NamedColor{"placeholder", 0x8999AE}, NamedColor{"primary", 0x4C9EFF},
    NamedColor{"selection", 0x194267},       NamedColor{"separator", 0x223043},
};

// Fusion's dark defaults for everything the theme does not name.
constexpr std::array kDarkDefaults{
    NamedColor{"error", 0xF44336},          NamedColor{"success", 0x43A047},
    NamedColor{"warning", 0xFF9800},        NamedColor{"shadow", 0x000000},
    NamedColor{"focus", 0x4C9EFF},          NamedColor{"pressed", 0x2D4663},
    NamedColor{"scrollBar", 0x3A4A5E},      NamedColor{"headerBackground", 0x111A26},
    NamedColor{"menuBackground", 0x18273A}, NamedColor{"overlayBackground", 0x111A26},
    NamedColor{"inputBorder", 0x223043},
};

// Builds the colour from the red, green and blue channels alone, so the zero top byte of the
// literals above is never read as alpha; the result is fully opaque.
QColor opaque(QRgb rgb) {
    return QColor::fromRgb(qRed(rgb), qGreen(rgb), qBlue(rgb));
}

}  // namespace

// Linear search over both tables in order. A name found in neither returns the "foreground"
// colour, and that recursion ends after one step because "foreground" is in kColors.
QColor themeColor(std::string_view name) {
    for (const auto& c : kColors)
        if (c.name == name) return opaque(c.rgb);
    for (const auto& c : kDarkDefaults)
        if (c.name == name) return opaque(c.rgb);
    return themeColor("foreground");
}

// Roles set with setColor(role, colour) apply to every colour group; only the four text roles in
// the loop at the end get a separate Disabled value.
QPalette orbelinPalette() {
    const QColor background = themeColor("background");
    const QColor foreground = themeColor("foreground");
    const QColor disabled = themeColor("disabled");
    const QColor button = themeColor("button");
    const QColor separator = themeColor("separator");

    QPalette p;
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, foreground);
    p.setColor(QPalette::Base, themeColor("inputBackground"));
    // Alternate rows take cardColor() from theme.h rather than a named theme colour.
    p.setColor(QPalette::AlternateBase, cardColor());
    p.setColor(QPalette::Text, foreground);
    p.setColor(QPalette::BrightText, foreground);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, foreground);
    p.setColor(QPalette::Highlight, themeColor("selection"));
    p.setColor(QPalette::HighlightedText, foreground);
    p.setColor(QPalette::Link, themeColor("hyperlink"));
    // Visited links keep the link colour, so following a link does not recolour it.
    p.setColor(QPalette::LinkVisited, themeColor("hyperlink"));
    p.setColor(QPalette::PlaceholderText, themeColor("placeholder"));
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, foreground);
    p.setColor(QPalette::Light, themeColor("hover"));
    p.setColor(QPalette::Midlight, separator);
    p.setColor(QPalette::Mid, separator);
    p.setColor(QPalette::Dark, background);
    p.setColor(QPalette::Shadow, themeColor("shadow"));
    // Overrides only the Disabled group, so disabled window text, text, button text and
    // placeholders use the "disabled" colour while every other role keeps its all-group value.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

QString orbelinStyleSheet() {
    // name() gives the colour as "#rrggbb", a form style sheets accept.
    const auto hex = [](std::string_view name) { return themeColor(name).name(); };
    const QString radius = QString::number(kThemeInputRadius);
    const QString padding = QString::number(kThemePadding);
    // The first arg call fills %1 to %9 at every occurrence, so each %2 becomes the foreground
    // colour. %10 and %11 are then the lowest markers left, and the second call gives them hover
    // and background.
    return QStringLiteral(
               "QLineEdit, QComboBox {"
               " background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 5px %5px;"
               " selection-background-color: %6; }"
               "QLineEdit:focus, QComboBox:focus { border-color: %7; }"
               "QLineEdit:disabled, QComboBox:disabled { color: %8; }"
               "QPushButton {"
               " background: %9; color: %2; border: 1px solid %3; border-radius: %4px; padding: 6px %5px; }"
               "QPushButton:hover { background: %10; }"
               "QPushButton:pressed { background: %6; }"
               "QPushButton:disabled { color: %8; }"
               "QTabWidget::pane { border: none; }"
               "QTabBar::tab { background: transparent; color: %8; padding: %5px 14px;"
               " border-bottom: 2px solid transparent; }"
               "QTabBar::tab:selected { color: %2; border-bottom-color: %7; }"
               "QTabBar::tab:hover { background: %10; }"
               "QScrollArea { background: transparent; border: none; }"
               "QSplitter::handle { background: %11; }"
               "QToolTip { background: %9; color: %2; border: 1px solid %3; }")
        .arg(hex("inputBackground"), hex("foreground"), hex("separator"), radius, padding, hex("selection"),
             hex("primary"), hex("disabled"), hex("button"))
        .arg(hex("hover"), hex("background"));
}

// If Fusion cannot be created, the current style stays and the palette and sheet are still
// applied. The sheet's colours come from the same themeColor lookup as the palette, so the two
// agree.
void installOrbelinTheme(QApplication& application) {
    // Fusion draws everything from the palette, so no platform colour leaks in.
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) application.setStyle(fusion);
    application.setPalette(orbelinPalette());
    application.setStyleSheet(orbelinStyleSheet());
}

}  // namespace app
