#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// Milliseconds, read from the lines' time stamps, from the first line of the update
// journal (update.log in the application-data folder) starting with `from` to the first
// later one starting with one of `to`; that line's message comes back too.
std::optional<std::pair<qint64, QString>> updateJournalSpan(const QString &from, const QStringList &to);
