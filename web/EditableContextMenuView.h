#pragma once

#include <QWebEngineView>

// The web view of the main window. Its right-click menu offers only what a user
// needs to take text out and put it in: copy on a selection, and in editable fields
// paste (when the clipboard holds text) and select all. Anywhere else there is none.
class EditableContextMenuView : public QWebEngineView
{
    Q_OBJECT

public:
    explicit EditableContextMenuView(QWidget *parent = nullptr);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
};
