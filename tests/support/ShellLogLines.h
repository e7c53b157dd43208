#pragma once

#include "core/ShellLog.h"

#include <QFile>
#include <QStringList>

// The messages of the shell log, without their time stamps, oldest first.
inline QStringList shellLogMessages()
{
    QFile file(shellLogPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList messages;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const int end = line.indexOf(QLatin1String("] "));
        messages << (end < 0 ? line : line.mid(end + 2));
    }
    return messages;
}

// The messages that start with prefix.
inline QStringList shellLogMessages(const QString &prefix)
{
    QStringList matching;
    for (const QString &message : shellLogMessages()) {
        if (message.startsWith(prefix))
            matching << message;
    }
    return matching;
}
