/*
 * Formats local time from a single clock reading, so the seconds and the milliseconds belong to
 * the same moment.
 */
#include "platform/LogTimeStamp.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace platform {

std::string logTimeStamp()
{
    timeval now;
    ::gettimeofday(&now, nullptr);
    std::tm local;
    const std::time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    char buffer[32];
    // tm_mon counts from 0; 45678 microseconds are cut to 045.
    std::snprintf(buffer, sizeof buffer, "%02d-%02d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    return buffer;
}

} // namespace platform
