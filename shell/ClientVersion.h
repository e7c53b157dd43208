#pragma once

#include <QString>
#include <QStringList>

// The version this client reports and compares against: major 2, minor 31.
inline constexpr char kClientVersion[] = "2.31";
inline constexpr int kClientVersionMajor = 2;
inline constexpr int kClientVersionMinor = 31;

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
