#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include "tests/support/LatencyProxy.h"
#include "tests/support/NginxServer.h"
#include "tests/support/VendorService.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

constexpr int kFiles = 60;
constexpr int kFileSize = 8 * 1024;

constexpr auto rule = &UpdateScenario::faultRule;
using Protocol = NginxServer::Protocol;

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QString moduleName(int i)
{
    return QStringLiteral("lib/module%1.dll").arg(i, 3, 10, QLatin1Char('0'));
}

// One line of the server's access log, taken apart.
struct Served
{
    QString path;
    int status = 0;
    QString protocol;
    QString connection;
    QString range;
};

QList<Served> served(const NginxServer &nginx, const QString &pathPrefix)
{
    QList<Served> lines;
    for (const QString &line : nginx.accessLog()) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() < 6 || !parts.at(0).startsWith(pathPrefix))
            continue;
        lines.append({parts.at(0), parts.at(1).toInt(), parts.at(2), parts.at(3), parts.at(5)});
    }
    return lines;
}

} // namespace

Q_DECLARE_METATYPE(NginxServer::Protocol)

// The update against Debian's nginx where the vendor's CDN would be: over HTTP/1.1,
// HTTPS with HTTP/1.1 and HTTPS with HTTP/2, with the server's own connection limits,
// stream resets and cut transfers. The manifest, the store and the package are all
// fetched from nginx; it serves the vendor service's folder as it is, or passes the
// requests on to the service when its fault rules are needed.
class TestOtaNginx : public QObject
{
    Q_OBJECT

private:
    OtaFixture m_ota;
    NginxServer m_nginx;

    // Serves the vendor service's folder; `throughService` paths go to the service itself.
    void startNginx(Protocol protocol, const QStringList &throughService = {}, int keepaliveRequests = 1000)
    {
        UpdateScenario &s = m_ota.scenario();
        NginxServer::Options options;
        options.protocol = protocol;
        options.keepaliveRequests = keepaliveRequests;
        options.maxSeconds = 300;
        options.root = QFileInfo(s.caseDir()).path();
        options.upstream = quint16(QUrl(m_ota.service().baseUrl()).port());
        options.upstreamPaths = throughService;
        QVERIFY(m_nginx.start(options));
        s.setClientBaseUrl(m_nginx.baseUrl());
    }

    QStringList hostOptions() const
    {
        QStringList options{QStringLiteral("--file-retry-ms"), QStringLiteral("100"),
                            QStringLiteral("--package-retry-ms"), QStringLiteral("100")};
        if (m_nginx.baseUrl().startsWith(QLatin1String("https")))
            options << QStringLiteral("--trust-cert") << m_nginx.certificateFile();
        return options;
    }

    // kFiles changed files, and unchanged bulk that keeps the delta under half.
    void publishDelta()
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        QVERIFY(s.install(UpdateScenario::programName(), "program"));
        QVERIFY(s.publishFile(UpdateScenario::programName(), "program"));
        const QByteArray bulk = randomBytes(2 * kFiles * kFileSize);
        QVERIFY(s.install(QStringLiteral("bulk.dat"), bulk));
        QVERIFY(s.publishFile(QStringLiteral("bulk.dat"), bulk));
        for (int i = 0; i < kFiles; ++i) {
            QVERIFY(s.install(moduleName(i), randomBytes(kFileSize)));
            QVERIFY(s.publishFile(moduleName(i), randomBytes(kFileSize)));
        }
        QVERIFY(s.publish());
    }

    // A release the manifest offers as the full package only; its signed manifest.
    QJsonObject publishPackageOnly()
    {
        UpdateScenario &s = m_ota.scenario();
        if (!s.installHost() || !s.install(UpdateScenario::programName(), "program 2.31")
            || !s.publishFile(UpdateScenario::programName(), "program 2.40")
            || !s.publishFile(QStringLiteral("lib/big.dll"), randomBytes(600 * 1024)) || !s.publish())
            return {};
        QJsonObject manifest = s.manifest();
        manifest.insert(QStringLiteral("otaBase"), QString());
        return s.serveSigned(manifest) ? manifest : QJsonObject();
    }

    void verifyDeltaHandedOff(const UpdateScenario::Run &run)
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QVERIFY2(run.exitCode == 0, qPrintable(UpdateScenario::journal().join(QLatin1Char('\n'))));
        QVERIFY(s.waitForUpdaterRecord());
        QCOMPARE(s.updaterArguments().size(), 5);
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] FAILED")).isEmpty());
        for (int i = 0; i < kFiles; ++i)
            QCOMPARE(readFile(s.stagingDir() + '/' + moduleName(i)), readFile(s.newDir() + '/' + moduleName(i)));
    }

private Q_SLOTS:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        QSKIP("nginx is a server of the host, which a Windows test program under Wine cannot start: "
              "the delivery through it is tested on Linux");
#endif
        if (NginxServer::program().isEmpty())
            QSKIP("nginx is not installed (Debian package nginx-light)");
        QVERIFY(m_ota.start());
    }
    void init() { QVERIFY(m_ota.beginCase()); }
    void cleanup()
    {
        m_nginx.stop();
        m_ota.endCase();
    }
    void cleanupTestCase() { m_ota.stop(); }

    // Many requests at once, each protocol the way it carries them: HTTP/2 on the one
    // connection, HTTP/1.1 on several; the journal as for any delivery.
    void deliversOverEachProtocol_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<QString>("wireProtocol");
        QTest::newRow("http/1.1") << Protocol::Http1 << "HTTP/1.1";
        QTest::newRow("https/1.1") << Protocol::Https1 << "HTTP/1.1";
        QTest::newRow("https/2") << Protocol::Https2 << "HTTP/2.0";
    }
    void deliversOverEachProtocol()
    {
        QFETCH(Protocol, protocol);
        QFETCH(QString, wireProtocol);
        startNginx(protocol);
        publishDelta();
        UpdateScenario &s = m_ota.scenario();

        verifyDeltaHandedOff(s.run(hostOptions()));
        const QStringList journal = UpdateScenario::journal();
        QCOMPARE(journal.filter(QRegularExpression(QStringLiteral("^\\[ota\\] (retry|hash mismatch|HTTP/2)"))),
                 QStringList());
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] delta:")),
                 QStringList{QStringLiteral("[ota] delta: %1 files, 0 MB").arg(kFiles)});

        const QList<Served> store = served(m_nginx, s.storePath(QString()));
        QCOMPARE(store.size(), kFiles);
        QSet<QString> connections;
        for (const Served &line : store) {
            QCOMPARE(line.status, 200);
            QCOMPARE(line.protocol, wireProtocol);
            connections.insert(line.connection);
        }
        if (protocol == Protocol::Https2) {
            QCOMPARE(connections.size(), 1);
        } else {
            // Several connections at once.
            QVERIFY2(connections.size() > 1, qPrintable(QString::number(connections.size())));
        }
    }

    // Over HTTP/1.1 as many connections as the queue needs, up to the client's ceiling of
    // 64 or the manifest's lower number. A round trip of 100 ms in front of nginx keeps
    // the requests overlapping, so that each connection the client opens shows.
    void http1ConnectionsAsTheQueueNeeds_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("manifestLimit"); // 0: none in the manifest
        QTest::addColumn<int>("connections");
        QTest::newRow("http/1.1, the ceiling") << Protocol::Http1 << 0 << 64;
        QTest::newRow("https/1.1, the ceiling") << Protocol::Https1 << 0 << 64;
        QTest::newRow("http/1.1, the manifest asks for 8") << Protocol::Http1 << 8 << 8;
        QTest::newRow("http/1.1, the manifest asks for more than the ceiling") << Protocol::Http1 << 500 << 64;
    }
    void http1ConnectionsAsTheQueueNeeds()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, manifestLimit);
        QFETCH(int, connections);
        constexpr int files = 100;
        UpdateScenario &s = m_ota.scenario();
        // Before publishing: the addresses published are the proxy's.
        startNginx(protocol);
        LatencyProxy proxy;
        QVERIFY(proxy.start(quint16(QUrl(m_nginx.baseUrl()).port()), 100, 300));
        s.setClientBaseUrl(proxy.baseUrlFor(m_nginx.baseUrl()));
        QVERIFY(s.installHost());
        QVERIFY(s.install(UpdateScenario::programName(), "program"));
        QVERIFY(s.publishFile(UpdateScenario::programName(), "program"));
        const QByteArray bulk = randomBytes(4 * files * 1024);
        QVERIFY(s.install(QStringLiteral("bulk.dat"), bulk));
        QVERIFY(s.publishFile(QStringLiteral("bulk.dat"), bulk));
        for (int i = 0; i < files; ++i) {
            QVERIFY(s.install(moduleName(i), randomBytes(1024)));
            QVERIFY(s.publishFile(moduleName(i), randomBytes(1024)));
        }
        QVERIFY(s.publish());
        if (manifestLimit > 0) {
            QJsonObject manifest = s.manifest();
            manifest.insert(QStringLiteral("http1Connections"), manifestLimit);
            QVERIFY(s.serveSigned(manifest));
        }

        const UpdateScenario::Run run = s.run(hostOptions());
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(UpdateScenario::journal().join(QLatin1Char('\n'))));
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] FAILED")).isEmpty());
        const QList<Served> store = served(m_nginx, s.storePath(QString()));
        QCOMPARE(store.size(), files);
        QSet<QString> seen;
        for (const Served &line : store) {
            QCOMPARE(line.status, 200);
            QCOMPARE(line.protocol, QStringLiteral("HTTP/1.1"));
            seen.insert(line.connection);
        }
        QCOMPARE(seen.size(), connections);
    }

    // HTTP/2 faults cost the files nothing: they are requested again on a fresh
    // connection, and after the second fault over HTTP/1.1.
    void http2Faults_data()
    {
        QTest::addColumn<int>("keepaliveRequests");
        QTest::addColumn<QString>("victim"); // the file whose streams are reset
        QTest::addColumn<int>("resets");     // from its first request
        QTest::addColumn<bool>("fallsBack");

        QTest::newRow("GOAWAY after 10 requests") << 10 << QString() << 0 << true;
        QTest::newRow("a stream reset") << 1000 << moduleName(5) << 1 << false;
        QTest::newRow("the first request reset") << 1000 << moduleName(0) << 1 << false;
        QTest::newRow("two stream resets") << 1000 << moduleName(5) << 2 << true;
    }
    void http2Faults()
    {
        QFETCH(int, keepaliveRequests);
        QFETCH(QString, victim);
        QFETCH(int, resets);
        QFETCH(bool, fallsBack);
        UpdateScenario &s = m_ota.scenario();
        startNginx(Protocol::Https2, victim.isEmpty() ? QStringList() : QStringList{s.storePath(victim)},
                   keepaliveRequests);
        publishDelta();
        if (resets > 0)
            QVERIFY(m_ota.service().setFault(s.storePath(victim), {rule({{"from", 1}, {"times", resets}, {"status", 418}})}));

        verifyDeltaHandedOff(s.run(hostOptions()));
        const QStringList faults = UpdateScenario::journal(QStringLiteral("[ota] HTTP/2"));
        QVERIFY2(faults.size() == (fallsBack ? 2 : 1), qPrintable(UpdateScenario::journal().join(QLatin1Char('\n'))));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[ota\\] HTTP/2 fault \\(.+\\), files requested again on a new "
                                                   "connection$"))
                     .match(faults.at(0))
                     .hasMatch(),
                 qPrintable(faults.at(0)));
        if (fallsBack) {
            QVERIFY2(QRegularExpression(QStringLiteral("^\\[ota\\] HTTP/2 fault again \\(.+\\), the rest over HTTP/1\\.1$"))
                         .match(faults.at(1))
                         .hasMatch(),
                     qPrintable(faults.at(1)));
        }
        qInfo().noquote() << faults.join(QLatin1Char('\n'));
        // Not a retry of any file: no budget was drawn on.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] retry")), QStringList());

        const QList<Served> store = served(m_nginx, s.storePath(QString()));
        QSet<QString> delivered;
        QStringList protocols;
        for (const Served &line : store) {
            if (line.status == 200)
                delivered.insert(line.path);
            if (!protocols.contains(line.protocol))
                protocols.append(line.protocol);
        }
        QCOMPARE(delivered.size(), kFiles);
        QCOMPARE(protocols.constLast(), fallsBack ? QStringLiteral("HTTP/1.1") : QStringLiteral("HTTP/2.0"));
        QCOMPARE(protocols.constFirst(), QStringLiteral("HTTP/2.0"));
        if (resets > 0)
            QCOMPARE(s.requests(s.storePath(victim)).size(), resets + 1);
    }

    // The package cut at 90 %: the next attempt asks for the rest where the server
    // offers ranges, takes the whole file where it does not, and the whole file's
    // digest decides either way.
    void packageResumes_data()
    {
        QTest::addColumn<int>("server"); // -1: the vendor service itself, else a Protocol through nginx
        QTest::addColumn<int>("secondStatus");
        QTest::newRow("nginx, http/1.1") << int(Protocol::Http1) << 206;
        QTest::newRow("nginx, https/2") << int(Protocol::Https2) << 206;
        QTest::newRow("no range support") << -1 << 200;
    }
    void packageResumes()
    {
        QFETCH(int, server);
        QFETCH(int, secondStatus);
        UpdateScenario &s = m_ota.scenario();
        if (server >= 0)
            startNginx(Protocol(server), {s.packagePath()});
        const QJsonObject manifest = publishPackageOnly();
        QVERIFY(!manifest.isEmpty());
        const qint64 size = manifest.value(QLatin1String("size")).toInteger();
        const qint64 cut = size * 9 / 10;
        QVERIFY(m_ota.service().setFault(s.packagePath(), {rule({{"nth", 1}, {"truncateAfterBytes", cut}})}));

        const UpdateScenario::Run run = s.run(hostOptions());
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(UpdateScenario::journal().join(QLatin1Char('\n'))));
        qInfo().noquote() << UpdateScenario::journal(QStringLiteral("[ota] full")).join(QLatin1Char('\n'));
        QVERIFY(s.waitForUpdaterRecord());
        QCOMPARE(s.updaterArguments().size(), 5);
        QCOMPARE(readFile(s.stagingDir() + QStringLiteral("/lib/big.dll")), readFile(s.newDir() + QStringLiteral("/lib/big.dll")));
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] full retry")).size(), 1);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] full resume")),
                 QStringList{QStringLiteral("[ota] full resume at %1/%2 B").arg(cut).arg(size)});
        const QString digest = manifest.value(QLatin1String("sha256")).toString();
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] downloaded")),
                 QStringList{QStringLiteral("[ota] downloaded, sha256=%1...").arg(digest.left(16))});

        // The last request asked for the rest. Qt may send an attempt twice by itself when
        // it took the cut connection for open, so the count may have one more.
        const QJsonArray requests = s.requests(s.packagePath());
        QVERIFY2(requests.size() == 2 || requests.size() == 3, qPrintable(QString::number(requests.size())));
        QCOMPARE(requests.last().toObject().value(QLatin1String("headers")).toObject().value(QLatin1String("range")).toString(),
                 QStringLiteral("bytes=%1-").arg(cut));
        if (server >= 0) {
            const QList<Served> lines = served(m_nginx, s.packagePath());
            QVERIFY(!lines.isEmpty());
            QCOMPARE(lines.constFirst().status, 200);
            QCOMPARE(lines.constLast().status, secondStatus);
            QCOMPARE(lines.constLast().range, QStringLiteral("bytes=%1-").arg(cut));
        }
    }
};

QTEST_GUILESS_MAIN(TestOtaNginx)
#include "tst_otanginx.moc"
