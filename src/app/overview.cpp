// SPDX-License-Identifier: Apache-2.0
// The "Inspect TLS" action, the overview page and the fingerprint question.
#include <future>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QThread>

#include "app/desktop.h"
#include "app/gui_bridge.h"
#include "app/prompter.h"
#include "app/widgets.h"
#include "base/time.h"
#include "workflow/overview_page.h"

namespace app {

namespace {

const QString kInspectBusy = QStringLiteral("Reading camera TLS state...");
const QString kConfirmTitle = QStringLiteral("Confirm camera identity");

// The answer to one question. The operator's answer fulfils it; if the question is dropped unasked
// (the window went away), the last copy's destruction answers "no" so the waiting task goes on.
class Answer {
  public:
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (!m_given) m_promise.set_value(false);
    }
    [[nodiscard]] std::future<bool> future() { return m_promise.get_future(); }
    void give(bool yes) {
        if (m_given) return;
        m_given = true;
        m_promise.set_value(yes);
    }

  private:
    std::promise<bool> m_promise;
    bool m_given = false;  // touched on the GUI thread only
};

}  // namespace

void desktop::inspect() {
    auto pending = manager();
    if (!pending) {
        showError(pending.error());
        return;
    }
    const bool store = remember->isChecked();

    run(kInspectBusy,
        [bridge = m_bridge, vault = m_vault, pending = std::move(*pending),
         store](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            auto inspection = mgr->Inspect(ctx);
            if (!inspection) return base::fail(inspection.error());
            // The page is up to date before the status line reports success.
            bridge->call([&inspection](desktop& d) { d.showInspectionOverview(*inspection); });
            const auto& used = mgr->options();
            if (store && !used.Password.empty()) {
                if (auto saved = vault.save(ctx, used.DeviceURL, used.Username, used.Password); !saved)
                    return "TLS state refreshed, but the OS credential vault rejected password storage: " +
                           saved.error().text();
            }
            return std::string("TLS state refreshed without changing the camera.");
        });
}

void desktop::renderInspection(const workflow::Inspection& inspection) {
    overview->setMarkdown(QString::fromStdString(workflow::overviewPage(inspection)));
}

void desktop::showInspectionOverview(const workflow::Inspection& inspection) {
    renderInspection(inspection);
    if (tabs) tabs->setCurrentWidget(overviewTab);
}

base::Result<void> desktop::refreshInspectionInPlace(const base::Context& ctx, const workflow::Manager& manager) const {
    auto inspection = manager.Inspect(ctx);
    if (!inspection) return base::fail(inspection.error());
    m_bridge->call([&inspection](desktop& d) { d.renderInspection(*inspection); });
    return {};
}

bool desktop::confirmFingerprint(const trust::Certificate& certificate) const {
    // Waiting here on the GUI thread would freeze the window that has to answer.
    if (QThread::currentThread() == m_bridge->thread()) return false;

    const QString message = QString::fromStdString("Confirm this camera certificate SHA-256 fingerprint:\n\n" +
                                                   certificate.Fingerprint + "\n\nSubject: " + certificate.Subject +
                                                   "\nValid until: " + base::formatRFC3339(certificate.NotAfter));
    auto answer = std::make_shared<Answer>();
    std::future<bool> answered = answer->future();
    m_bridge->post([answer = std::move(answer), message](desktop& d) mutable {
        d.m_prompter->confirm(d.window, kConfirmTitle, message,
                              [answer = std::move(answer)](bool yes) { answer->give(yes); });
    });
    return answered.get();
}

}  // namespace app
