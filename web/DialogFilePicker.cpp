/*
 * Blocks in Qt's open-file dialog and returns the chosen path, empty when cancelled.
 */
#include "web/DialogFilePicker.h"

#include <QFileDialog>

DialogFilePicker::DialogFilePicker(QWidget *parent)
    : m_parent(parent)
{
}

QString DialogFilePicker::pickFileToOpen(const QString &title, const QString &filter)
{
    return QFileDialog::getOpenFileName(m_parent.data(), title, QString(), filter);
}
