#pragma once

#include <QWebEngineView>

// The web view of the main window. Its right-click menu exists only in editable
// fields, and there it offers a single entry, paste, when the clipboard holds text.
class EditableContextMenuView : public QWebEngineView
{
    Q_OBJECT

public:
    explicit EditableContextMenuView(QWidget *parent = nullptr);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
};
