#pragma once

#include <QString>

// The self-update's own journal, update.log in the application-data folder: one
// "[MM-dd HH:mm:ss.zzz] message" line per call, opened, appended and closed each
// time. Messages start with "[ota] ". Nothing else writes here, and no update
// message goes to the shell log.

QString updateLogPath();
// Drops the line when the file cannot be opened; the folder is not created here.
void appendUpdateLog(const QString &message);
