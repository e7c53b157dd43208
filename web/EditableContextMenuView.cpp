/*
 * Builds a fresh menu for each right click from what the engine last reported about the clicked
 * spot, and sends the chosen entry back to the page as a web action. The four conditions are
 * settled before the menu is made, so a click with nothing to offer creates none.
 */
#include "web/EditableContextMenuView.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QWebEngineContextMenuRequest>

EditableContextMenuView::EditableContextMenuView(QWidget *parent)
    : QWebEngineView(parent)
{
}

void EditableContextMenuView::contextMenuEvent(QContextMenuEvent *event)
{
    QWebEngineContextMenuRequest *request = lastContextMenuRequest();
    if (!request) {
        event->ignore();
        return;
    }
    const bool editable = request->isContentEditable();
    const QWebEngineContextMenuRequest::EditFlags flags = request->editFlags();
    // Copy asks only for a selection, not for an editable field, so text that is merely displayed
    // can be copied too.
    const bool copy = !request->selectedText().isEmpty();
    const bool cut = editable && copy && flags.testFlag(QWebEngineContextMenuRequest::CanCut);
    const bool paste = editable && !QGuiApplication::clipboard()->text(QClipboard::Clipboard).isEmpty();
    const bool selectAll = editable && flags.testFlag(QWebEngineContextMenuRequest::CanSelectAll);
    // Cut is not tested here because it already requires copy.
    if (!copy && !paste && !selectAll) {
        // Not even the engine's own menu: the web UI is not a browser.
        event->ignore();
        return;
    }

    // On the heap and guarded: the view (its parent) may go while the menu runs.
    QPointer<QMenu> menu = new QMenu(this);
    menu->setMinimumWidth(112);
    menu->setStyleSheet(QStringLiteral(
        "QMenu { background:#fff; border:1px solid #d6dfee; border-radius:8px; padding:6px; }"
        "QMenu::item { padding:6px 30px 6px 14px; border-radius:5px; color:#2c3e5c; font-size:13px; }"
        "QMenu::item:selected { background:#eef4ff; color:#2f6bff; }"));
    // The action is captured by value, since the slot runs after this call has returned; page() is
    // looked up only when the entry is chosen.
    const auto add = [this, &menu](const QString &text, QWebEnginePage::WebAction action) {
        QAction *entry = menu->addAction(text);
        connect(entry, &QAction::triggered, this, [this, action] { page()->triggerAction(action); });
    };
    if (cut)
        add(QStringLiteral("剪切"), QWebEnginePage::Cut);
    if (copy)
        add(QStringLiteral("复制"), QWebEnginePage::Copy);
    if (paste)
        add(QStringLiteral("粘贴"), QWebEnginePage::Paste);
    if (selectAll)
        add(QStringLiteral("全选"), QWebEnginePage::SelectAll);
    menu->exec(event->globalPos());
    // If the view took the menu with it, the guarded pointer is null and this delete does nothing.
    delete menu.data();
    event->accept();
}
