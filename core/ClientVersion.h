#pragma once

#include "core/BuildSettings.h"

#include <QString>
#include <QStringList>

// The version this client reports and compares against, a build setting
// (ORVEX_CLIENT_VERSION, 2.31 unless the build says otherwise).
inline constexpr char kClientVersion[] = ORVEX_CLIENT_VERSION;
inline constexpr int kClientVersionMajor = ORVEX_CLIENT_VERSION_MAJOR;
inline constexpr int kClientVersionMinor = ORVEX_CLIENT_VERSION_MINOR;

// True for a "major.minor" text (two decimal integers, nothing else) above the client's
// version; anything else is never above it.
inline bool isAboveClientVersion(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return false;
    bool majorOk = false;
    bool minorOk = false;
    const int major = parts.at(0).toInt(&majorOk, 10);
    const int minor = parts.at(1).toInt(&minorOk, 10);
    if (!majorOk || !minorOk)
        return false;
    return major > kClientVersionMajor || (major == kClientVersionMajor && minor > kClientVersionMinor);
}
