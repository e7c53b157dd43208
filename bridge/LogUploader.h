#pragma once

#include <QString>

// Sends the new part of the shell log to the vendor service. Its rate limits and
// sent offsets live for the whole process, whichever window asks.
class LogUploader
{
public:
    static LogUploader &instance();

    void upload(const QString &reason, const QString &token, const QString &mac);
};
