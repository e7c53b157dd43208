#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

// Answers the next modal file dialog the way a user would: types a path into its
// file name field and presses Return, or presses Escape when the path is empty.
// Records what the dialog showed.
class FileDialogAnswer : public QObject
{
    Q_OBJECT

public:
    explicit FileDialogAnswer(const QString &path, QObject *parent = nullptr);

    bool answered() const { return m_answered; }
    QString caption() const { return m_caption; }
    QStringList nameFilters() const { return m_nameFilters; }
    QString selectedNameFilter() const { return m_selectedNameFilter; }

private:
    void poll();

    QString m_path;
    QTimer *m_timer = nullptr;
    bool m_answered = false;
    QString m_caption;
    QStringList m_nameFilters;
    QString m_selectedNameFilter;
};
