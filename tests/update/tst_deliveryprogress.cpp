/*
 * Runs an incremental delivery against a local service and reads its progress while the only
 * changed file is half-way. The service serves a temporary root folder; the test writes the new
 * files there, describes them in a manifest, and asks the service to stall the large download.
 * With the transfer held still, the arrived bytes can be compared with the delta's size, and again
 * once the job reports that it is done.
 */
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "update/FileSha256.h"
#include "update/IncrementalDelivery.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// What the splash's update line reads: the bytes of the delta that have arrived,
// counted while a large file is still on its way, against the delta's whole size.
class TestDeliveryProgress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        setOrvexAppNames();
        // A failed check here stops the whole run, since the tests write into this folder and take
        // their address from the service started on it.
        QVERIFY(m_root.isValid());
        QVERIFY(m_service.start(m_root.path()));
    }

    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void largeFileShowsItsPartOnTheWay()
    {
        // One file changes; a larger one is already in place, so the delta stays the
        // incremental mode's.
        QTemporaryDir install;
        QVERIFY(install.isValid());
        // 3 MiB in place against about 1 MiB changed makes the delta roughly a quarter of the
        // whole, well under one half.
        const QByteArray kept(3 * 1024 * 1024, 'k');
        QByteArray changed;
        // Appends whole numbers, so the size ends a few bytes past 1 MiB; later checks use
        // changed.size(), not a constant.
        for (int i = 0; changed.size() < 1024 * 1024; ++i)
            changed += QByteArray::number(i) + ' ';
        QVERIFY(writeFile(install.filePath(QStringLiteral("kept.bin")), kept));
        QVERIFY(writeFile(install.filePath(QStringLiteral("changed.bin")), "old"));
        QVERIFY(writeFile(m_root.filePath(QStringLiteral("files/kept.bin")), kept));
        QVERIFY(writeFile(m_root.filePath(QStringLiteral("files/changed.bin")), changed));

        ManifestContent manifest;
        manifest.version = QStringLiteral("2.40");
        manifest.otaBase = m_service.baseUrl() + QStringLiteral("/files/");
        manifest.files.insert(QStringLiteral("kept.bin"), {kept.size(), sha256Hex(kept)});
        manifest.files.insert(QStringLiteral("changed.bin"), {changed.size(), sha256Hex(changed)});
        // The transfer stands still after its first part, long enough to be seen there.
        constexpr int kFirstPart = 300000;
        QVERIFY(m_service.setFault(QStringLiteral("/files/changed.bin"),
                                   QJsonArray{QJsonObject{{QStringLiteral("stallAfterBytes"), kFirstPart},
                                                          {QStringLiteral("stallMs"), 6000}}}));

        QNetworkAccessManager network;
        IncrementalDelivery::Settings settings;
        settings.appDir = install.path();
        settings.stagingDir = install.filePath(QStringLiteral("staging"));
        IncrementalDelivery delivery(&network, manifest, settings);
        // Attached before start(), so that an early end is recorded too.
        QSignalSpy done(&delivery, &UpdateJob::done);
        QCOMPARE(delivery.bytesArrived(), qint64(0));
        delivery.start();

        // Also stops waiting when the job ends early, so the next check can print the job's own
        // error instead of a bare timeout.
        QTRY_VERIFY_WITH_TIMEOUT(delivery.bytesArrived() > 0 || !done.isEmpty(), 20000);
        QVERIFY2(done.isEmpty(), qPrintable(delivery.error()));
        QCOMPARE(delivery.deltaBytes(), qint64(changed.size()));
        // An upper bound, not an equality: the first 300000 bytes may arrive in several pieces,
        // and the count may be read after the first of them.
        QVERIFY2(delivery.bytesArrived() <= kFirstPart, qPrintable(QString::number(delivery.bytesArrived())));

        // wait() needs a new signal after this call, which the empty spy above makes sure is still
        // to come; 30 s leaves room for the 6 s stall.
        QVERIFY(done.wait(30000));
        QVERIFY2(delivery.error().isEmpty(), qPrintable(delivery.error()));
        QCOMPARE(delivery.outcome(), IncrementalDelivery::Outcome::Staged);
        QCOMPARE(delivery.bytesArrived(), qint64(changed.size()));
    }

private:
    // Declared before the service that serves it, so it is destroyed after it.
    QTemporaryDir m_root;
    VendorService m_service;
    std::unique_ptr<TestHome> m_home;
};

QTEST_GUILESS_MAIN(TestDeliveryProgress)
#include "tst_deliveryprogress.moc"
