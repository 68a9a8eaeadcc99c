// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>

namespace app {

class desktop;

// Hands work from background tasks to the GUI thread. It lives on the GUI thread for as long as any
// task holds it, so posting never races with its destruction; once the desktop is gone the work is
// dropped instead of run.
class GuiBridge final : public QObject {
    Q_OBJECT

  public:
    // Must be called on the GUI thread. The last holder releases it with deleteLater.
    [[nodiscard]] static std::shared_ptr<GuiBridge> create(desktop* owner);

    // Queues `fn` onto the GUI thread without waiting. Any thread.
    void post(std::function<void(desktop&)> fn);
    // Runs `fn` on the GUI thread and blocks the calling background task until it has run (directly
    // when called on the GUI thread). False when the desktop was gone and `fn` did not run.
    bool call(const std::function<void(desktop&)>& fn);

  private:
    explicit GuiBridge(desktop* owner);
    QPointer<desktop> m_desktop;  // read and cleared on the GUI thread only
};

}  // namespace app
