/*
 * Formats local time from a single GetLocalTime reading, so all fields belong to one moment.
 */
#include "platform/LogTimeStamp.h"

#include <windows.h>

#include <cstdio>

namespace platform {

std::string logTimeStamp()
{
    SYSTEMTIME local;
    GetLocalTime(&local);
    char buffer[32];
    // wMonth already counts from 1.
    std::snprintf(buffer, sizeof buffer, "%02u-%02u %02u:%02u:%02u.%03u", local.wMonth, local.wDay, local.wHour,
                  local.wMinute, local.wSecond, local.wMilliseconds);
    return buffer;
}

} // namespace platform
