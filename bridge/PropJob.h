#pragma once

#include <QFile>
#include <QString>

// One file-exchange job: an open job (a file the user picked) or a save job.
struct PropJob
{
    enum Kind { Open = 0, Save = 1 };

    int kind = Open;
    QString path;
    QString tempPath;
    QFile file;
    qint64 size = 0;
};
