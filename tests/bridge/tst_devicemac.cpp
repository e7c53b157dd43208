/*
 * Checks which adapter's address selectDeviceMac picks as the device identifier, and the form it
 * gives it. choice runs made-up adapter lists from choice_data through the function, so the result
 * does not depend on the machine; thisMachine calls it without a list, where only form and
 * stability can be checked. An empty string is the expected answer when no adapter qualifies.
 */
#include "bridge/DeviceMac.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>

using Records = QList<NetworkAdapterRecord>;
// Needed for a list of adapters to be a column that QFETCH can read back.
Q_DECLARE_METATYPE(Records)

namespace {

const QNetworkInterface::InterfaceFlags kUp = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;

NetworkAdapterRecord adapter(const QString &name, const QString &hw,
                             QNetworkInterface::InterfaceFlags flags = kUp)
{
    return {name, flags, hw};
}

} // namespace

class TestDeviceMac : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void choice_data()
    {
        QTest::addColumn<Records>("adapters");
        QTest::addColumn<QString>("id");

        const NetworkAdapterRecord wired = adapter("以太网", "3C:52:82:1A:00:01");
        const NetworkAdapterRecord wireless = adapter("WLAN", "00:E0:4C:68:12:34");
        // 00 sorts before 3C; the next row swaps the list to show that order plays no part.
        QTest::newRow("lowest address wins") << Records{wired, wireless} << "00E04C681234";
        QTest::newRow("in any order") << Records{wireless, wired} << "00E04C681234";
        QTest::newRow("lower-case address") << Records{adapter("eth0", "3c:52:82:1a:00:0f")} << "3C52821A000F";
        QTest::newRow("no adapters") << Records{} << "";

        // In the rows that put an unwanted adapter beside the wired one, the unwanted address is
        // the lower: if the filter missed it, it would win and the row would fail.
        QTest::newRow("VMware adapter")
            << Records{wired, adapter("VMware Network Adapter VMnet8", "00:00:01:00:00:01")} << "3C52821A0001";
        QTest::newRow("Bluetooth connection")
            << Records{wired, adapter("蓝牙网络连接 (Bluetooth Network Connection)", "00:1A:7D:DA:71:13")}
            << "3C52821A0001";
        QTest::newRow("WSL switch")
            << Records{wired, adapter("vEthernet (WSL (Hyper-V firewall))", "00:15:5D:00:00:01")} << "3C52821A0001";
        QTest::newRow("Hyper-V in capitals")
            << Records{wired, adapter("HYPER-V VIRTUAL ETHERNET", "00:15:5D:00:00:02")} << "3C52821A0001";
        // The letters count wherever they stand: "Fortune" holds "tun", and "Ontapper" below holds
        // "tap".
        QTest::newRow("tun inside a word")
            << Records{wired, adapter("Fortune Card", "00:00:00:00:00:09")} << "3C52821A0001";
        QTest::newRow("tap inside a word")
            << Records{wired, adapter("Ontapper LAN", "00:00:00:00:00:08")} << "3C52821A0001";
        QTest::newRow("docker bridge")
            << Records{wired, adapter("docker0", "02:42:AC:11:00:02")} << "3C52821A0001";

        QTest::newRow("all zeros ignored")
            << Records{wired, adapter("Ethernet 2", "00:00:00:00:00:00")} << "3C52821A0001";
        QTest::newRow("only all zeros left") << Records{adapter("Ethernet 2", "00:00:00:00:00:00")} << "";
        QTest::newRow("empty address") << Records{adapter("Ethernet", "")} << "";
        // Eight bytes would make 16 digits; the identifier has 12.
        QTest::newRow("EUI-64 address")
            << Records{adapter("FireWire", "00:11:22:33:44:55:66:77")} << "";
        QTest::newRow("dash form is not Qt's")
            << Records{adapter("Ethernet", "00-11-22-33-44-5")} << "";

        QTest::newRow("loopback without a telling name")
            << Records{wired, adapter("lo", "00:00:00:00:00:01", QNetworkInterface::IsLoopBack | kUp)}
            << "3C52821A0001";
        // Neither up nor running, yet its lower address is expected, so switching an adapter off
        // does not change the identifier.
        QTest::newRow("disabled adapter still counts")
            << Records{wired, adapter("Ethernet 3", "00:10:00:00:00:01", {})} << "001000000001";
    }
    void choice()
    {
        QFETCH(Records, adapters);
        QFETCH(QString, id);
        QCOMPARE(selectDeviceMac(adapters), id);
    }

    void thisMachine()
    {
        // Whatever adapters this machine has, the answer has the identifier's form.
        const QString id = selectDeviceMac();
        QVERIFY2(id.isEmpty() || QRegularExpression(QStringLiteral("^[0-9A-F]{12}$")).match(id).hasMatch(),
                 qPrintable(id));
        // A second call must give the same answer.
        QCOMPARE(selectDeviceMac(), id);
    }
};

QTEST_GUILESS_MAIN(TestDeviceMac)
#include "tst_devicemac.moc"
