/*
 * Polls for a modal file dialog with a repeating timer, since such a dialog blocks its caller in a
 * nested event loop in which timers still fire. The first visible one with a file name field is
 * recorded and answered, once per object.
 */
#include "tests/exchange/FileDialogAnswer.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

FileDialogAnswer::FileDialogAnswer(const QString &path, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(20);
    connect(m_timer, &QTimer::timeout, this, &FileDialogAnswer::poll);
    m_timer->start();
}

void FileDialogAnswer::poll()
{
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible())
        return;
    auto *nameEdit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!nameEdit)
        return;
    // Stopped before any key is sent, so no later tick answers another dialog.
    m_timer->stop();
    m_caption = dialog->windowTitle();
    m_nameFilters = dialog->nameFilters();
    m_selectedNameFilter = dialog->selectedNameFilter();
    m_answered = true;
    if (m_path.isEmpty()) {
        QTest::keyClick(dialog, Qt::Key_Escape);
        return;
    }
    nameEdit->setFocus();
    nameEdit->setText(m_path);
    QTest::keyClick(nameEdit, Qt::Key_Return);
}
