/*
 * Turns the machine's network adapters into one identifier that stays the same between starts. The
 * overload without arguments copies each interface into a record; the other filters the records
 * and takes the smallest address left. It needs nothing but the records, so the choice can be
 * tried on made-up ones.
 */
#include "bridge/DeviceMac.h"

#include <QSet>
#include <QStringList>

#include <algorithm>

namespace {

// Virtual, tunnel and similar adapters come and go with software installs; only a
// physical adapter gives a stable identifier.
const QSet<QString> &excludedNameFragments()
{
    // Entries must be lower case, since they are looked up in a lower-cased name.
    static const QSet<QString> fragments{
        QStringLiteral("vmware"),   QStringLiteral("virtualbox"), QStringLiteral("virtual"),
        QStringLiteral("vpn"),      QStringLiteral("tap"),        QStringLiteral("tunnel"),
        QStringLiteral("wsl"),      QStringLiteral("hyper-v"),    QStringLiteral("docker"),
        QStringLiteral("loopback"), QStringLiteral("pseudo"),     QStringLiteral("teredo"),
        QStringLiteral("isatap"),   QStringLiteral("6to4"),       QStringLiteral("bluetooth"),
        QStringLiteral("ppp"),      QStringLiteral("tun"),
    };
    return fragments;
}

bool hasExcludedName(const QString &name)
{
    const QString lower = name.toLower();
    for (const QString &fragment : excludedNameFragments()) {
        // A match anywhere in the name counts: "tun0" is dropped for "tun" and "Hyper-V Adapter"
        // for "hyper-v".
        if (lower.contains(fragment))
            return true;
    }
    return false;
}

} // namespace

QString selectDeviceMac(const QList<NetworkAdapterRecord> &adapters)
{
    static const QString zero = QStringLiteral("00:00:00:00:00:00");
    QStringList candidates;
    for (const NetworkAdapterRecord &adapter : adapters) {
        if (adapter.flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (hasExcludedName(adapter.name))
            continue;
        // Upper case makes the comparison below independent of how the address was written. Six
        // pairs of digits and five colons make 17 characters, so empty addresses and longer ones
        // fall out.
        const QString hw = adapter.hardwareAddress.toUpper();
        // Up or running is not looked at: an unplugged cable must not change the id.
        if (hw.size() == 17 && hw != zero)
            candidates.append(hw);
    }
    if (candidates.isEmpty())
        return {};
    // The smallest text wins, which makes the order of the adapters irrelevant: of
    // "3C:52:82:1A:00:01" and "A0:00:00:00:00:01" it is the first. A new adapter with a smaller
    // address would change the identifier.
    const QString first = *std::min_element(candidates.cbegin(), candidates.cend());
    QString id = first;
    // "3C:52:82:1A:00:01" becomes "3C52821A0001".
    id.remove(QLatin1Char(':'));
    id.remove(QLatin1Char('-'));
    return id;
}

QString selectDeviceMac()
{
    QList<NetworkAdapterRecord> adapters;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces)
        adapters.append({interface.humanReadableName(), interface.flags(), interface.hardwareAddress()});
    return selectDeviceMac(adapters);
}
