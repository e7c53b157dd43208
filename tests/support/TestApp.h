#pragma once

#include <QCoreApplication>

// The organisation and application names that fix the per-user folders.
inline void setOrvexAppNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Halvenor"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraOrvex"));
}
