#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "update/FileSha256.h"
#include "update/IncrementalDelivery.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// What the delivery's requests ask of Qt's HTTP layer. A request that may turn HTTP/2
// makes Qt open one connection and wait for its handshake before the others, so once the
// store is known to speak HTTP/1.1 no request offers HTTP/2, but those on the manifest's
// own connection (Qt keeps a connection for requests like the one that opened it); until
// the protocol is known the first request goes alone and offers it.
class TestDeliveryRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void http2OfferedOnlyWhileTheProtocolIsOpen_data()
    {
        QTest::addColumn<bool>("manifestHere"); // the manifest came from the store's origin
        QTest::addColumn<bool>("manifestOverHttp2");
        QTest::addColumn<int>("onFirst");  // requests on the first manager, which fetched the manifest
        QTest::addColumn<int>("onOthers"); // on the managers the delivery adds
        QTest::addColumn<bool>("http2OnFirst");
        QTest::addColumn<bool>("http2OnOthers");
        QTest::newRow("manifest's origin, HTTP/1.1") << true << false << IncrementalDelivery::kHttp1Connections
                                                     << 8 - IncrementalDelivery::kHttp1Connections << true << false;
        QTest::newRow("manifest's origin, HTTP/2") << true << true << 8 << 0 << true << false;
        QTest::newRow("another origin: not known yet") << false << false << 1 << 0 << true << false;
    }
    void http2OfferedOnlyWhileTheProtocolIsOpen()
    {
        QFETCH(bool, manifestHere);
        QFETCH(bool, manifestOverHttp2);
        QFETCH(int, onFirst);
        QFETCH(int, onOthers);
        QFETCH(bool, http2OnFirst);
        QFETCH(bool, http2OnOthers);
        // A store that takes connections and never answers: the requests stay as they went out.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QString store = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort());
        QTemporaryDir install;
        QVERIFY(install.isValid());
        ManifestContent manifest;
        manifest.version = QStringLiteral("2.40");
        manifest.otaBase = store + QStringLiteral("/files/");
        manifest.fetchedFrom = QUrl(manifestHere ? store + QStringLiteral("/m.json") : QStringLiteral("https://127.0.0.2/m.json"));
        manifest.fetchedOverHttp2 = manifestOverHttp2;
        // A kept file larger than the changed ones keeps the delta incremental.
        const QByteArray kept(64 * 1024, 'k');
        QVERIFY(writeFile(install.filePath(QStringLiteral("kept.bin")), kept));
        manifest.files.insert(QStringLiteral("kept.bin"), {kept.size(), sha256Hex(kept)});
        for (int i = 0; i < 8; ++i) {
            const QString name = QStringLiteral("f%1.dll").arg(i);
            const QByteArray content = "new " + QByteArray::number(i);
            QVERIFY(writeFile(install.filePath(name), "old"));
            manifest.files.insert(name, {content.size(), sha256Hex(content)});
        }

        QNetworkAccessManager network;
        IncrementalDelivery::Settings settings;
        settings.appDir = install.path();
        settings.stagingDir = install.filePath(QStringLiteral("staging"));
        IncrementalDelivery delivery(&network, manifest, settings);
        QSignalSpy done(&delivery, &UpdateJob::done);
        delivery.start();
        const auto onFirstManager = [&network] { return network.findChildren<QNetworkReply *>(); };
        const auto onOtherManagers = [&delivery] {
            QList<QNetworkReply *> replies;
            for (QNetworkAccessManager *manager : delivery.findChildren<QNetworkAccessManager *>())
                replies += manager->findChildren<QNetworkReply *>();
            return replies;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!onFirstManager().isEmpty() || !done.isEmpty(), 20000);
        // The requests that go out at once are all made in one turn.
        QCoreApplication::processEvents();
        QVERIFY(done.isEmpty());
        QCOMPARE(onFirstManager().size(), onFirst);
        QCOMPARE(onOtherManagers().size(), onOthers);
        for (const QNetworkReply *reply : onFirstManager())
            QCOMPARE(reply->request().attribute(QNetworkRequest::Http2AllowedAttribute, true).toBool(), http2OnFirst);
        for (const QNetworkReply *reply : onOtherManagers())
            QCOMPARE(reply->request().attribute(QNetworkRequest::Http2AllowedAttribute, true).toBool(), http2OnOthers);
        delivery.kill();
    }

private:
    std::unique_ptr<TestHome> m_home;
};

QTEST_GUILESS_MAIN(TestDeliveryRequests)
#include "tst_deliveryrequests.moc"
