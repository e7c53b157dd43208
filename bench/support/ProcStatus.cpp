/*
 * Reads the number from the first line starting with the field: "VmRSS:   1234 kB" with "VmRSS:"
 * gives 1234.
 */
#include "bench/support/ProcStatus.h"

#include <QFile>
#include <QList>

qint64 procStatusKiB(const QString &statusFile, const char *field)
{
    QFile status(statusFile);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}
