#pragma once

#include <QList>
#include <QNetworkInterface>
#include <QString>

// What the device identifier is chosen from: one network interface as the system
// reports it.
struct NetworkAdapterRecord
{
    QString name;                            // human-readable (friendly) name
    QNetworkInterface::InterfaceFlags flags; // only IsLoopBack is looked at
    QString hardwareAddress;                 // Qt's form, "3C:52:82:1A:00:01"
};

// The device identifier: 12 upper-case hex digits of one adapter's hardware
// address, or empty when no adapter qualifies. The choice does not depend on the
// order of the records.
QString selectDeviceMac(const QList<NetworkAdapterRecord> &adapters);

// The same over the interfaces of this machine.
QString selectDeviceMac();
