// SPDX-License-Identifier: Apache-2.0
// Small layout pieces shared by the window and its tabs. GUI thread.
#pragma once

#include <string>
#include <string_view>

#include <QStyle>

class QFrame;
class QIcon;
class QLabel;
class QLineEdit;
class QScrollArea;
class QString;
class QWidget;

namespace app {

[[nodiscard]] QLabel* boldLabel(const QString& text);
[[nodiscard]] QFrame* separator();
// The toolkit's named icon, or a built-in one where the desktop has no icon theme.
[[nodiscard]] QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback);
// A scroll area that keeps the colour of what is behind it.
[[nodiscard]] QScrollArea* verticalScroll(QWidget* content);
// `content` inside the theme padding, at the top of a vertically scrolling area: a tab's page.
[[nodiscard]] QScrollArea* paddedPage(QWidget* content);

[[nodiscard]] QString fromView(std::string_view text);
// The entry's text without surrounding white space.
[[nodiscard]] std::string trimmedText(const QLineEdit* entry);
[[nodiscard]] QLineEdit* entryWith(const QString& text, const QString& placeholder);

}  // namespace app
