#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "update/FileSha256.h"
#include "update/IncrementalDelivery.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Keeps what each request asked of Qt, then lets it go out as usual.
class RecordingNetwork : public QNetworkAccessManager
{
public:
    QList<QNetworkRequest> requests;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        requests.append(request);
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

} // namespace

// What the delivery's requests ask of Qt's HTTP layer. A request that may turn HTTP/2
// makes Qt open one connection and wait for its handshake before the others, so once the
// store is known to speak HTTP/1.1 no request offers HTTP/2; until then the first does.
class TestDeliveryRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void http2OfferedOnlyWhileTheProtocolIsOpen_data()
    {
        QTest::addColumn<QString>("manifestFrom"); // where the manifest came from
        QTest::addColumn<bool>("manifestOverHttp2");
        QTest::addColumn<int>("atOnce"); // requests on the delivery's first manager
        QTest::addColumn<bool>("http2Offered");
        // Nothing listens there: the requests are only looked at.
        QTest::newRow("manifest's origin, HTTP/1.1") << QStringLiteral("https://127.0.0.1:9/m.json") << false
                                                     << IncrementalDelivery::kHttp1Connections << false;
        QTest::newRow("manifest's origin, HTTP/2") << QStringLiteral("https://127.0.0.1:9/m.json") << true << 8 << true;
        QTest::newRow("another origin: not known yet") << QStringLiteral("https://127.0.0.2:9/m.json") << false << 1
                                                       << true;
    }
    void http2OfferedOnlyWhileTheProtocolIsOpen()
    {
        QFETCH(QString, manifestFrom);
        QFETCH(bool, manifestOverHttp2);
        QFETCH(int, atOnce);
        QFETCH(bool, http2Offered);
        QTemporaryDir install;
        QVERIFY(install.isValid());
        ManifestContent manifest;
        manifest.version = QStringLiteral("2.40");
        manifest.otaBase = QStringLiteral("https://127.0.0.1:9/files/");
        manifest.fetchedFrom = QUrl(manifestFrom);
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

        RecordingNetwork network;
        IncrementalDelivery::Settings settings;
        settings.appDir = install.path();
        settings.stagingDir = install.filePath(QStringLiteral("staging"));
        settings.retry.pauseMs = 60000; // the first round of requests is what counts
        IncrementalDelivery delivery(&network, manifest, settings);
        QSignalSpy done(&delivery, &UpdateJob::done);
        delivery.start();
        QTRY_VERIFY_WITH_TIMEOUT(network.requests.size() >= atOnce || !done.isEmpty(), 20000);
        // What goes out at once has gone out by the time the first request is made.
        QCoreApplication::processEvents();
        QCOMPARE(network.requests.size(), atOnce);
        for (const QNetworkRequest &request : std::as_const(network.requests)) {
            QCOMPARE(request.attribute(QNetworkRequest::Http2AllowedAttribute, true).toBool(), http2Offered);
        }
        delivery.kill();
    }

private:
    std::unique_ptr<TestHome> m_home;
};

QTEST_GUILESS_MAIN(TestDeliveryRequests)
#include "tst_deliveryrequests.moc"
