// SPDX-License-Identifier: Apache-2.0
#include "app/gui_bridge.h"

#include <QMetaObject>
#include <QThread>

#include "app/desktop.h"

namespace app {

GuiBridge::GuiBridge(desktop* owner) : m_desktop(owner) {}

std::shared_ptr<GuiBridge> GuiBridge::create(desktop* owner) {
    // The last holder may release the bridge on a background thread. On its own thread the object
    // is deleted at once; elsewhere deleteLater defers deletion to that thread's event loop.
    return std::shared_ptr<GuiBridge>(new GuiBridge(owner), [](GuiBridge* b) {
        // Deleting on its own thread also drops work still queued for it.
        if (QThread::currentThread() == b->thread())
            delete b;
        else
            b->deleteLater();
    });
}

void GuiBridge::post(std::function<void(desktop&)> fn) {
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::move(fn)] {
            // `m_desktop` is a QPointer and is null once the desktop is destroyed, so queued work
            // for a vanished desktop is skipped.
            if (m_desktop) fn(*m_desktop);
        },
        Qt::QueuedConnection);
}

bool GuiBridge::call(const std::function<void(desktop&)>& fn) {
    bool ran = false;
    auto run = [this, &fn, &ran] {
        if (!m_desktop) return;
        fn(*m_desktop);
        ran = true;
    };
    // A blocking queued call made from the object's own thread would wait on itself, so the
    // function runs directly here.
    if (QThread::currentThread() == thread()) {
        run();
        return ran;
    }
    // The caller waits until `run` has finished, so capturing `fn` and `ran` by reference stays
    // valid.
    QMetaObject::invokeMethod(this, run, Qt::BlockingQueuedConnection);
    return ran;
}

}  // namespace app
