// SPDX-License-Identifier: Apache-2.0
// The Cleanup tab: review-then-apply tools. Each preview stores its plan on the GUI thread; apply
// acts only on a copy of the stored plan, after a confirmation.
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/desktop.h"
#include "app/gui_bridge.h"
#include "app/layout.h"
#include "app/prompter.h"
#include "app/theme.h"

namespace app {

namespace {

const QString kNoAssignmentPreview = QStringLiteral("No assignment-removal preview has been made.");
const QString kPreviewBusy = QStringLiteral("Reading TLS server assignments through the HTTP recovery route...");
const QString kRemoveBusy = QStringLiteral("Revalidating and removing TLS server assignments...");
const QString kRemoveTitle = QStringLiteral("Remove every TLS assignment?");

QString assignmentPreviewText(std::size_t count) {
    return QStringLiteral("%1 active TLS server assignment(s) would be removed. Certificate objects will be retained.")
        .arg(count);
}

QString removalQuestion(std::size_t count) {
    return QStringLiteral(
               "Remove all %1 active TLS server assignment(s)?\n\nThe camera will be told to disable HTTPS first. "
               "Some devices keep the old listener reachable until they restart. Certificate, path, and key objects "
               "will be retained. The HTTP recovery route must remain available.")
        .arg(count);
}

}  // namespace

QWidget* desktop::cleanupTabContent() {
    auto* cards = new QWidget;
    auto* column = new QVBoxLayout(cards);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(assignmentRemovalCard());
    // The unused-objects card goes below this one.
    return paddedPage(cards);
}

QWidget* desktop::assignmentRemovalCard() {
    assignmentText = wrappedLabel(kNoAssignmentPreview);
    previewAssignmentsButton = new QPushButton(themeIcon("search", QStyle::SP_FileDialogContentsView),
                                               QStringLiteral("Preview assignment removal"));
    removeAssignmentsButton =
        new QPushButton(themeIcon("delete", QStyle::SP_TrashIcon), QStringLiteral("Remove previewed assignments"));
    connect(previewAssignmentsButton, &QPushButton::clicked, this, [this] { previewAssignmentRemoval(); });
    connect(removeAssignmentsButton, &QPushButton::clicked, this, [this] { applyAssignmentRemoval(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(previewAssignmentsButton);
    buttons->addWidget(removeAssignmentsButton);
    buttons->addStretch(1);

    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(boldLabel(QStringLiteral("Remove every TLS server assignment")));
    column->addWidget(
        wrappedLabel(QStringLiteral("Recovery operation for starting again. It is allowed only through an "
                                    "enabled HTTP connection and retains all certificate objects.")));
    column->addWidget(assignmentText);
    column->addLayout(buttons);
    return surfaceCard(card, cardColor());
}

void desktop::previewAssignmentRemoval() {
    auto pending = manager();
    if (!pending) return showError(pending.error());
    run(kPreviewBusy,
        [bridge = m_bridge, pending = std::move(*pending)](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            auto plan = mgr->PlanAssignmentRemoval(ctx);
            if (!plan) return base::fail(plan.error());
            bridge->call([&plan](desktop& d) {
                d.assignmentText->setText(assignmentPreviewText(plan->PathIDs.size()));
                d.assignmentPlan = std::move(*plan);
            });
            return std::string("Assignment-removal preview refreshed without changing the camera.");
        });
}

void desktop::applyAssignmentRemoval() {
    if (assignmentPlan.Empty()) {
        return showError(base::Error("preview assignment removal first; there is currently nothing selected"));
    }
    // A later preview must not change what the operator confirmed.
    workflow::AssignmentRemovalPlan plan = assignmentPlan;
    const QString question = removalQuestion(plan.PathIDs.size());
    m_prompter->confirm(window, kRemoveTitle, question, [this, plan = std::move(plan)](bool yes) mutable {
        if (!yes) return;
        auto pending = manager();
        if (!pending) return showError(pending.error());
        run(kRemoveBusy,
            [this, bridge = m_bridge, pending = std::move(*pending),
             plan = std::move(plan)](const base::Context& ctx) -> base::Result<std::string> {
                auto mgr = pending.open(ctx);
                if (!mgr) return base::fail(mgr.error());
                if (auto applied = mgr->ApplyAssignmentRemoval(ctx, plan); !applied) return base::fail(applied.error());
                auto refreshed = refreshInspectionInPlace(ctx, *mgr);
                bridge->call([](desktop& d) {
                    d.assignmentPlan = {};
                    d.assignmentText->setText(
                        QStringLiteral("All previewed TLS assignments were removed. Certificate objects were retained "
                                       "and the TLS inventory was refreshed."));
                });
                if (!refreshed)
                    return "TLS assignments were removed, but refreshing the TLS inventory failed: " +
                           refreshed.error().text();
                return std::string(
                    "TLS assignments removed and TLS inventory refreshed. You can continue working on "
                    "the Cleanup tab or create a new self-signed identity.");
            });
    });
}

}  // namespace app
