// SPDX-License-Identifier: Apache-2.0
// The Cleanup tab: review-then-apply tools. Each preview stores its plan on the GUI thread; apply
// acts only on a copy of the stored plan, after a confirmation.
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/desktop.h"
#include "app/gui_bridge.h"
#include "app/layout.h"
#include "app/pending_journals.h"
#include "app/prompter.h"
#include "app/theme.h"
#include "base/text.h"
#include "workflow/cleanup.h"

namespace app {

namespace {

const QString kNoAssignmentPreview = QStringLiteral("No assignment-removal preview has been made.");
const QString kPreviewBusy = QStringLiteral("Reading TLS server assignments through the HTTP recovery route...");
const QString kRemoveBusy = QStringLiteral("Revalidating and removing TLS server assignments...");
const QString kRemoveTitle = QStringLiteral("Remove every TLS assignment?");
const QString kNoCleanupPreview = QStringLiteral("Preview finds unused objects created by either Orbelin TLS tool.");
const QString kCleanupBusy = QStringLiteral("Finding unused Vestrel objects...");
const QString kApplyCleanupBusy = QStringLiteral("Revalidating reviewed cleanup...");
const QString kApplyCleanupTitle = QStringLiteral("Apply reviewed cleanup?");

// The count shown is the number of path IDs in the plan.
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

QString planText(const workflow::CleanupPlan& plan) {
    return QString::fromStdString(workflow::cleanupDescription(plan));
}

}  // namespace

// Both cards are stacked in one column inside a padded page.
QWidget* desktop::cleanupTabContent() {
    auto* cards = new QWidget;
    auto* column = new QVBoxLayout(cards);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(assignmentRemovalCard());
    column->addWidget(unusedObjectsCard());
    return paddedPage(cards);
}

QWidget* desktop::assignmentRemovalCard() {
    // The label is kept as a member so preview and apply can replace its text later.
    assignmentText = wrappedLabel(kNoAssignmentPreview);
    previewAssignmentsButton = new QPushButton(themeIcon("search", QStyle::SP_FileDialogContentsView),
                                               QStringLiteral("Preview assignment removal"));
    removeAssignmentsButton =
        new QPushButton(themeIcon("delete", QStyle::SP_TrashIcon), QStringLiteral("Remove previewed assignments"));
    // The desktop is the connection context, so the handlers are disconnected once it is
    // destroyed.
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
    // manager() is called on the GUI thread; its pending result is moved into the worker, which
    // opens the camera connection there with the operation's context.
    auto pending = manager();
    if (!pending) return showError(pending.error());
    run(kPreviewBusy,
        [bridge = m_bridge, pending = std::move(*pending)](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            auto plan = mgr->PlanAssignmentRemoval(ctx);
            if (!plan) return base::fail(plan.error());
            // Label and stored plan change in the same bridge call, so the text shown describes
            // assignmentPlan.
            bridge->call([&plan](desktop& d) {
                d.assignmentText->setText(assignmentPreviewText(plan->PathIDs.size()));
                // The size is read for the label before the plan is moved out.
                d.assignmentPlan = std::move(*plan);
            });
            return std::string("Assignment-removal preview refreshed without changing the camera.");
        });
}

void desktop::applyAssignmentRemoval() {
    // Empty until a preview succeeds, and emptied again after a successful removal.
    if (assignmentPlan.Empty()) {
        return showError(base::Error("preview assignment removal first; there is currently nothing selected"));
    }
    // A later preview must not change what the operator confirmed.
    workflow::AssignmentRemovalPlan plan = assignmentPlan;
    const QString question = removalQuestion(plan.PathIDs.size());
    // The confirmation callback owns its copy, so the plan applied is the one the question
    // described.
    m_prompter->confirm(window, kRemoveTitle, question, [this, plan = std::move(plan)](bool yes) mutable {
        // Declining leaves the stored plan and label untouched.
        if (!yes) return;
        // The connection is prepared only after the operator agrees.
        auto pending = manager();
        if (!pending) return showError(pending.error());
        run(kRemoveBusy,
            [this, bridge = m_bridge, pending = std::move(*pending),
             plan = std::move(plan)](const base::Context& ctx) -> base::Result<std::string> {
                auto mgr = pending.open(ctx);
                if (!mgr) return base::fail(mgr.error());
                // A failed apply returns the error at once, leaving the stored plan and label as
                // they were.
                if (auto applied = mgr->ApplyAssignmentRemoval(ctx, plan); !applied) return base::fail(applied.error());
                // The refresh result is checked only after the UI update, so the plan is cleared
                // even when the refresh fails, since the removal already happened.
                auto refreshed = refreshInspectionInPlace(ctx, *mgr);
                bridge->call([](desktop& d) {
                    // Clearing the plan forces a new preview before another removal.
                    d.assignmentPlan = {};
                    d.assignmentText->setText(
                        QStringLiteral("All previewed TLS assignments were removed. Certificate objects were retained "
                                       "and the TLS inventory was refreshed."));
                });
                // A refresh failure is reported as a success message carrying the error text, not
                // as a failure.
                if (!refreshed)
                    return "TLS assignments were removed, but refreshing the TLS inventory failed: " +
                           refreshed.error().text();
                return std::string(
                    "TLS assignments removed and TLS inventory refreshed. You can continue working on "
                    "the Cleanup tab or create a new self-signed identity.");
            });
    });
}

QWidget* desktop::unusedObjectsCard() {
    cleanupJournal = new QLineEdit;
    // The journal field is optional; a blank field selects generic cleanup.
    cleanupJournal->setPlaceholderText(QStringLiteral("optional Media Signing enrollment journal"));
    cleanupText = wrappedLabel(kNoCleanupPreview);
    previewCleanupButton =
        new QPushButton(themeIcon("search", QStyle::SP_FileDialogContentsView), QStringLiteral("Preview cleanup"));
    applyCleanupButton =
        new QPushButton(themeIcon("delete", QStyle::SP_TrashIcon), QStringLiteral("Apply reviewed cleanup"));
    connect(previewCleanupButton, &QPushButton::clicked, this, [this] { previewCleanup(); });
    connect(applyCleanupButton, &QPushButton::clicked, this, [this] { applyCleanup(); });

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("Enrollment journal"), inputPathRow(cleanupJournal, {QStringLiteral(".json")}));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(previewCleanupButton);
    buttons->addWidget(applyCleanupButton);
    buttons->addStretch(1);

    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(boldLabel(QStringLiteral("Unused Orbelin TLS objects")));
    column->addWidget(wrappedLabel(QStringLiteral(
        "Leave the journal blank for generic TLS cleanup. A verified version 4 Media Signing journal may retire its "
        "previous identity automatically. Other signing objects are listed and retained for external camera "
        "administration. Assigned, shared, factory, vendor, and administrator-created objects are preserved.")));
    column->addLayout(form);
    column->addWidget(cleanupText);
    column->addLayout(buttons);
    return surfaceCard(card, cardColor());
}

void desktop::previewCleanup() {
    auto pending = manager();
    if (!pending) return showError(pending.error());
    // The journal path is read and trimmed on the GUI thread and copied into the worker, which
    // never touches the widget.
    const std::string journal(base::trimSpace(cleanupJournal->text().toStdString()));
    run(kCleanupBusy,
        [bridge = m_bridge, store = m_pendingJournals, pending = std::move(*pending),
         journal](const base::Context& ctx) -> base::Result<std::string> {
            auto mgr = pending.open(ctx);
            if (!mgr) return base::fail(mgr.error());
            // The generic plan leaves alone what the unfinished enrollments this desktop knows of
            // still need.
            auto plan = journal.empty() ? mgr->PlanCleanup(ctx, pendingJournalPaths(store))
                                        : mgr->PlanCleanupForJournal(ctx, journal);
            if (!plan) return base::fail(plan.error());
            bridge->call([&plan](desktop& d) {
                d.cleanupText->setText(planText(*plan));
                // As with assignments, the label and stored plan change together.
                d.cleanupPlan = std::move(*plan);
            });
            return std::string("Cleanup preview refreshed.");
        });
}

void desktop::applyCleanup() {
    // A later preview must not change what the operator confirmed.
    workflow::CleanupPlan plan = cleanupPlan;
    if (plan.Empty()) return showError(base::Error("preview cleanup first; there is currently nothing selected"));
    const QString question =
        planText(plan) + QStringLiteral("\n\nAutomatic deletions cannot be undone. Retained objects are not changed.");
    m_prompter->confirm(window, kApplyCleanupTitle, question, [this, plan = std::move(plan)](bool yes) mutable {
        if (!yes) return;
        auto pending = manager();
        // The connection is prepared only after confirmation, as for assignment removal.
        if (!pending) return showError(pending.error());
        run(kApplyCleanupBusy,
            [this, bridge = m_bridge, store = m_pendingJournals, pending = std::move(*pending),
             plan = std::move(plan)](const base::Context& ctx) -> base::Result<std::string> {
                auto mgr = pending.open(ctx);
                if (!mgr) return base::fail(mgr.error());
                // On failure nothing below runs: the journal stays pending and the stored plan
                // remains.
                if (auto applied = mgr->ApplyCleanup(ctx, plan); !applied) return base::fail(applied.error());
                // The journal was archived: nothing is left to resume from it.
                const bool journalPlan = !plan.JournalPath.empty();
                if (journalPlan) forgetPendingJournal(store, plan.JournalPath);
                // Refresh runs after the cleanup and journal bookkeeping, and its failure only
                // changes the message.
                auto refreshed = refreshInspectionInPlace(ctx, *mgr);
                bridge->call([journalPlan](desktop& d) {
                    if (journalPlan) d.cleanupJournal->clear();
                    // Clearing the plan forces a new preview before the next apply.
                    d.cleanupPlan = {};
                    d.cleanupText->setText(
                        QStringLiteral("Reviewed cleanup complete. The TLS inventory and Overview were refreshed."));
                });
                if (!refreshed)
                    return "Reviewed cleanup was applied, but refreshing the TLS inventory failed: " +
                           refreshed.error().text();
                return std::string("Reviewed cleanup applied and TLS inventory refreshed.");
            });
    });
}

}  // namespace app
