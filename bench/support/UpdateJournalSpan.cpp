/*
 * Scans the journal once, first for the starting line and then for an ending one, and skips lines
 * without a time stamp; without such a pair, or without the file, there is no result.
 */
#include "bench/support/UpdateJournalSpan.h"

#include "core/AppPaths.h"

#include <QFile>
#include <QRegularExpression>
#include <QTime>

std::optional<std::pair<qint64, QString>> updateJournalSpan(const QString &from, const QStringList &to)
{
    QFile file(AppPaths::appDataFolder() + QStringLiteral("/update.log"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    static const QRegularExpression line(QStringLiteral("^\\[\\d\\d-\\d\\d (\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d)\\] (.*)$"));
    std::optional<QTime> start;
    for (const QString &text : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            continue;
        const QTime time = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
        // The starting line is not tested as an end, and a later line starting with `from` does
        // not restart the span.
        if (!start) {
            if (match.captured(2).startsWith(from))
                start = time;
            continue;
        }
        for (const QString &end : to) {
            if (match.captured(2).startsWith(end)) {
                // From 23:59:59.500 to 00:00:00.250 msecsTo gives -86399250; adding a day's
                // 86400000 makes 750.
                const qint64 span = start->msecsTo(time);
                return std::make_pair(span < 0 ? span + 24 * 3600 * 1000 : span, match.captured(2)); // past midnight
            }
        }
    }
    return std::nullopt;
}
