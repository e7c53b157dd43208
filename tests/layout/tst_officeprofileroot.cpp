#include "core/AppPaths.h"
#include "layout/OfficeProcess.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#ifndef _WIN32
#include <unistd.h>
#endif

// Where the office profiles live: one root per user, that user's alone, so that two
// users of one machine each lay out documents.
class TestOfficeProfileRoot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void rootIsTheUsersOwn_data();
    void rootIsTheUsersOwn();
};

void TestOfficeProfileRoot::rootIsTheUsersOwn_data()
{
    QTest::addColumn<bool>("existsOpen");       // an earlier version left the root 0755
    QTest::addColumn<bool>("sharedRootOfOther"); // another user made the old shared root first
    QTest::newRow("first start") << false << false;
    QTest::newRow("root left open by an earlier version") << true << false;
    QTest::newRow("another user made the shared temporary root") << false << true;
}

void TestOfficeProfileRoot::rootIsTheUsersOwn()
{
    QFETCH(bool, existsOpen);
    QFETCH(bool, sharedRootOfOther);
    TestHome home;
    QVERIFY(home.isValid());
    const QString root = OfficeProcess::profileRoot();
    // In the user's own folders, not in a temporary folder others share.
    QVERIFY2(root.startsWith(AppPaths::cacheFolder() + QLatin1Char('/')), qPrintable(root));
    if (existsOpen) {
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther));
    }
#ifndef _WIN32
    if (sharedRootOfOther) {
        const QString shared = AppPaths::tempFolder() + QStringLiteral("/zodarez_office");
        QVERIFY(QDir().mkpath(shared));
        if (::geteuid() == 0)
            QVERIFY(::chown(QFile::encodeName(shared).constData(), 65534, 65534) == 0);
    }
#endif
    QVERIFY(OfficeProcess::makeProfileRoot());
    const QFileInfo info(root);
    QVERIFY(info.isDir());
#ifndef _WIN32
    // Windows keeps others out of a user's local folders by their access lists; the
    // mode bits Qt reports there say nothing of it.
    QCOMPARE(info.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                   | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
#endif
}

QTEST_GUILESS_MAIN(TestOfficeProfileRoot)
#include "tst_officeprofileroot.moc"
