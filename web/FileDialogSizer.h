#pragma once

#include <QObject>

class QFileDialog;

// Qt's own file dialog (where the desktop has none of its own) opens so small that its
// columns cut sizes and dates short ("18 Dec…:41:22"). Watching the whole application,
// this gives every such dialog room as it shows, on its screen, and columns as wide as
// what they hold.
class FileDialogSizer : public QObject
{
    Q_OBJECT

public:
    explicit FileDialogSizer(QObject *parent = nullptr);

    static void fit(QFileDialog *dialog);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
