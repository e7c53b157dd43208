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
    const QString clipboardText = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
    if (!request || !request->isContentEditable() || clipboardText.isEmpty()) {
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
    QAction *paste = menu->addAction(QStringLiteral("粘贴"));
    connect(paste, &QAction::triggered, this, [this] { page()->triggerAction(QWebEnginePage::Paste); });
    menu->exec(event->globalPos());
    delete menu.data();
    event->accept();
}
