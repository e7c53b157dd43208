// The 200-file incremental update on a slow link: the update host against the local
// vendor service (HTTP and its HTTPS) and against Debian's nginx where the CDN would
// be (HTTP/1.1, HTTPS with HTTP/1.1, HTTPS with HTTP/2), each through a proxy of ours
// that puts a round trip before every byte. For each server and round trip it prints
// the time from the update decision to the handoff (median of the runs) next to two
// references measured in the same run:
//   curl   curl's parallel fetch of the same 200 files (64 at once over HTTP/2; over
//          HTTP/1.1 the better of 12 and 64 connections), handshakes included: the
//          best tool a user could pick;
//   floor  one round trip, plus the delta's bytes at the rate the proxy carries them
//          (curl fetching one file of that size through the same proxy), plus the
//          client's own scan of that run (decision to the delta line).
//
//   ota_net_bench [--rtts 20,100,150] [--runs 3] [--servers service,nginx]
//                 [--reference-host <ota_update_host of another build>]
//
// The reference host is built by bench/ota_net/build_reference.sh; it is run once
// per case, beside this build.

#include "bench/support/BenchFiles.h"
#include "bench/support/BenchStats.h"
#include "bench/support/UpdateJournalSpan.h"
#include "core/AppPaths.h"
#include "tests/support/LatencyProxy.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "tests/update/UpdateScenario.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

constexpr int kFiles = 200;
constexpr int kFileSize = 40 * 1024;
constexpr int kCurlParallel = 64;

QString moduleName(int i)
{
    return QStringLiteral("lib/module%1.dll").arg(i, 3, 10, QLatin1Char('0'));
}

// The vendor service's certificate, as its first TLS connection shows it, in a PEM file.
bool saveServiceCertificate(const QString &baseUrl, const QString &pemFile)
{
    const QUrl url(baseUrl);
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::QueryPeer);
    socket.connectToHostEncrypted(url.host(), quint16(url.port()));
    if (!socket.waitForEncrypted(10000))
        return false;
    QFile file(pemFile);
    return file.open(QIODevice::WriteOnly) && file.write(socket.peerCertificate().toPem()) > 0;
}

struct Server
{
    QString name;
    QString baseUrl;
    QString certificate; // empty for plain HTTP
    bool http2 = false;
};

struct ClientRun
{
    bool handedOff = false;
    qint64 ms = -1;   // decision to the handoff, or to the failure line
    qint64 scanMs = -1; // decision to the delta line
    QString failure;
};

class Bench
{
public:
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/ota net bench-XXXXXX")};
    VendorService service; // manifests, records, and the "service" rows
    VendorService serviceTls;
    QList<NginxServer *> nginx;
    QString referenceHost;
    int runs = 3;
    int cases = 0;
    bool targetsMet = true;

    ~Bench() { qDeleteAll(nginx); }

    // One server at one round trip: the client's runs, curl's, and the floor.
    void measure(const Server &server, int rttMs)
    {
        LatencyProxy proxy;
        if (!proxy.start(quint16(QUrl(server.baseUrl).port()), rttMs, 600)) {
            std::printf("%-10s %4d  proxy did not start\n", qPrintable(server.name), rttMs);
            return;
        }
        const QString base = proxy.baseUrlFor(server.baseUrl);
        UpdateScenario scenario(service, root.path(), QStringLiteral("case%1").arg(++cases));
        scenario.setClientBaseUrl(base);
        if (!prepare(scenario)) {
            std::printf("%-10s %4d  set-up failed\n", qPrintable(server.name), rttMs);
            return;
        }

        QList<qint64> client;
        QList<qint64> scans;
        QString failure;
        for (int i = 0; i < runs; ++i) {
            const ClientRun run = runClient(scenario, server, QString());
            if (!run.handedOff) {
                failure = run.failure;
                break;
            }
            client << run.ms;
            scans << run.scanMs;
        }
        // Over HTTP/1.1 the best number of connections depends on the server: curl gets
        // both the client's and its own many, and the better counts.
        qint64 curlMs = -1;
        int curlParallel = 0;
        const QList<int> parallels = server.http2 ? QList<int>{kCurlParallel} : QList<int>{12, kCurlParallel};
        for (int parallel : parallels) {
            QList<qint64> curl;
            for (int i = 0; i < runs; ++i) {
                const qint64 ms = curlFetch(scenario, base, server, parallel);
                if (ms < 0)
                    break;
                curl << ms;
            }
            const qint64 ms = curl.size() == runs ? median(curl) : -1;
            if (ms >= 0 && (curlMs < 0 || ms < curlMs)) {
                curlMs = ms;
                curlParallel = parallel;
            }
        }
        const double rate = proxyRate(scenario, base, server); // bytes per ms
        const qint64 bytes = qint64(kFiles) * kFileSize;
        const qint64 floor = rate > 0 && !scans.isEmpty() ? median(scans) + rttMs + qint64(double(bytes) / rate) : -1;

        QString reference;
        if (!referenceHost.isEmpty()) {
            const ClientRun run = runClient(scenario, server, referenceHost);
            reference = run.handedOff ? QStringLiteral("%1 ms").arg(run.ms) : QStringLiteral("FAILED: ") + run.failure;
        }

        const qint64 ms = failure.isEmpty() ? median(client) : -1;
        auto ratio = [](qint64 a, qint64 b) {
            return a > 0 && b > 0 ? QString::number(double(a) / double(b), 'f', 2) : QStringLiteral("-");
        };
        const QString curlText = curlMs >= 0 ? QStringLiteral("%1 (%2)").arg(curlMs).arg(curlParallel) : QStringLiteral("-");
        std::printf("%-10s %4d  %9s %12s %9s %8s %8s  %s\n", qPrintable(server.name), rttMs,
                    ms >= 0 ? qPrintable(QString::number(ms)) : "FAILED", qPrintable(curlText),
                    floor >= 0 ? qPrintable(QString::number(floor)) : "-", qPrintable(ratio(ms, curlMs)),
                    qPrintable(ratio(ms, floor)), qPrintable(failure.isEmpty() ? reference : failure));
        std::fflush(stdout);

        if (ms < 0)
            targetsMet = false;
        else if (server.name == QLatin1String("nginx-h2") && ((rttMs == 150 && ms > 1200) || (rttMs == 100 && ms > 900)))
            targetsMet = false;
        else if (server.name.startsWith(QLatin1String("nginx-h1")) && rttMs == 150 && ms > 4500)
            targetsMet = false;
    }

private:
    bool prepare(UpdateScenario &scenario)
    {
        if (!scenario.installHost(true) || !scenario.install(UpdateScenario::programName(), "program")
            || !scenario.publishFile(UpdateScenario::programName(), "program"))
            return false;
        // Unchanged bulk, so that the 200 changed files stay under half of the whole.
        const QByteArray bulk = randomBytes(12 * 1024 * 1024);
        if (!scenario.install(QStringLiteral("bulk.dat"), bulk) || !scenario.publishFile(QStringLiteral("bulk.dat"), bulk))
            return false;
        QByteArray all;
        for (int i = 0; i < kFiles; ++i) {
            const QByteArray content = randomBytes(kFileSize);
            all += content;
            if (!scenario.install(moduleName(i), randomBytes(kFileSize)) || !scenario.publishFile(moduleName(i), content))
                return false;
        }
        // The delta's bytes as one file, for the proxy's rate.
        return scenario.publish() && writeFile(scenario.outDir() + QStringLiteral("/all.bin"), all);
    }

    ClientRun runClient(UpdateScenario &scenario, const Server &server, const QString &hostProgram)
    {
        TestHome home; // a fresh state file: the handoff records the version
        home.makeAppDataFolder();
        ClientRun result;
        if (!scenario.installHost(true, hostProgram)) {
            result.failure = QStringLiteral("host not installed");
            return result;
        }
        QStringList options;
        if (!server.certificate.isEmpty())
            options << QStringLiteral("--trust-cert") << server.certificate;
        const UpdateScenario::Run run = scenario.run(options);
        result.handedOff = run.finished && run.exitCode == 0 && scenario.updaterArguments().size() == 5;
        const QString decision = QStringLiteral("[ota] auto update to");
        const auto span = updateJournalSpan(decision, {QStringLiteral("[ota] handoff to"), QStringLiteral("[ota] FAILED")});
        const auto scan = updateJournalSpan(decision, {QStringLiteral("[ota] delta:")});
        if (scan)
            result.scanMs = scan->first;
        if (span) {
            result.ms = span->first;
            if (!result.handedOff)
                result.failure = span->second.section(QStringLiteral("reason="), 1);
        } else {
            const QStringList journal = UpdateScenario::journal();
            result.failure = journal.isEmpty() ? QStringLiteral("no journal") : journal.constLast();
        }
        QFile::remove(scenario.updaterRecordPath());
        return result;
    }

    QStringList curlOptions(const Server &server) const
    {
        QStringList options{QStringLiteral("--silent"), QStringLiteral("--no-progress-meter"), QStringLiteral("--show-error"),
                            QStringLiteral("--fail")};
        options << (server.http2 ? QStringLiteral("--http2") : QStringLiteral("--http1.1"));
        if (!server.certificate.isEmpty())
            options << QStringLiteral("--cacert") << server.certificate;
        return options;
    }

    // curl's parallel fetch of the 200 files, wall-clock ms, or -1.
    qint64 curlFetch(UpdateScenario &scenario, const QString &base, const Server &server, int parallel)
    {
        QString config;
        for (int i = 0; i < kFiles; ++i) {
            config += QStringLiteral("url = \"%1%2\"\noutput = \"/dev/null\"\n")
                          .arg(base, scenario.storePath(moduleName(i)));
        }
        const QString configFile = root.filePath(QStringLiteral("curl-%1.txt").arg(cases));
        if (!writeFile(configFile, config.toUtf8()))
            return -1;
        QProcess curl;
        curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        curl.start(QStringLiteral("curl"), curlOptions(server) + QStringList{QStringLiteral("--parallel"),
                                                                             QStringLiteral("--parallel-max"),
                                                                             QString::number(parallel),
                                                                             QStringLiteral("--config"), configFile});
        if (!curl.waitForFinished(120000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
            return -1;
        return timer.elapsed();
    }

    // Bytes per ms the proxy carries: one file of the delta's size, from its first
    // byte to its last.
    double proxyRate(UpdateScenario &scenario, const QString &base, const Server &server)
    {
        QProcess curl;
        curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        curl.start(QStringLiteral("curl"),
                   curlOptions(server) + QStringList{QStringLiteral("--output"), QStringLiteral("/dev/null"),
                                                     QStringLiteral("--write-out"),
                                                     QStringLiteral("%{time_starttransfer} %{time_total} %{size_download}"),
                                                     base + scenario.servicePath(QStringLiteral("all.bin"))});
        if (!curl.waitForFinished(120000) || curl.exitCode() != 0)
            return -1;
        const QStringList parts = QString::fromUtf8(curl.readAllStandardOutput()).split(QLatin1Char(' '));
        if (parts.size() != 3)
            return -1;
        const double seconds = parts.at(1).toDouble() - parts.at(0).toDouble();
        return seconds > 0 ? parts.at(2).toDouble() / (seconds * 1000.0) : -1;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    Bench bench;
    QList<int> rtts{20, 100, 150};
    QStringList kinds{QStringLiteral("service"), QStringLiteral("nginx")};
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (name == QLatin1String("--reference-host")) {
            bench.referenceHost = value;
        } else if (name == QLatin1String("--runs")) {
            bench.runs = qMax(1, value.toInt());
        } else if (name == QLatin1String("--servers")) {
            kinds = value.split(QLatin1Char(','));
        } else if (name == QLatin1String("--rtts")) {
            rtts.clear();
            for (const QString &rtt : value.split(QLatin1Char(',')))
                rtts << rtt.toInt();
        }
    }
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "curl is needed as the reference\n");
        return 1;
    }
    if (!bench.root.isValid() || !bench.service.start(bench.root.path())
        || !bench.serviceTls.start(bench.root.path(), true)) {
        std::fprintf(stderr, "cannot start the local vendor service\n");
        return 1;
    }
    QList<Server> servers;
    if (kinds.contains(QStringLiteral("service"))) {
        const QString certificate = bench.root.filePath(QStringLiteral("service-cert.pem"));
        if (!saveServiceCertificate(bench.serviceTls.baseUrl(), certificate)) {
            std::fprintf(stderr, "cannot read the HTTPS service's certificate\n");
            return 1;
        }
        servers << Server{QStringLiteral("service"), bench.service.baseUrl(), QString(), false}
                << Server{QStringLiteral("service-s"), bench.serviceTls.baseUrl(), certificate, false};
    }
    if (kinds.contains(QStringLiteral("nginx"))) {
        if (NginxServer::program().isEmpty()) {
            std::fprintf(stderr, "nginx is not installed (Debian package nginx-light)\n");
            return 1;
        }
        const QList<std::pair<NginxServer::Protocol, QString>> kindsOfNginx{
            {NginxServer::Protocol::Http1, QStringLiteral("nginx-h1")},
            {NginxServer::Protocol::Https1, QStringLiteral("nginx-h1s")},
            {NginxServer::Protocol::Https2, QStringLiteral("nginx-h2")}};
        for (const auto &[protocol, name] : kindsOfNginx) {
            auto *nginx = new NginxServer;
            bench.nginx << nginx;
            NginxServer::Options options;
            options.protocol = protocol;
            options.root = bench.root.path();
            options.maxSeconds = 3600;
            if (!nginx->start(options)) {
                std::fprintf(stderr, "cannot start nginx (%s)\n", qPrintable(name));
                return 1;
            }
            servers << Server{name, nginx->baseUrl(), nginx->certificateFile(),
                              protocol == NginxServer::Protocol::Https2};
        }
    }

    std::printf("incremental update: %d changed files of %d KiB (+ 12 MiB unchanged); decision to handoff, "
                "median of %d runs\n",
                kFiles, kFileSize / 1024, bench.runs);
    std::printf("service = local vendor service (HTTP/1.1), service-s its HTTPS; nginx-h1 HTTP/1.1, nginx-h1s "
                "HTTPS with HTTP/1.1, nginx-h2 HTTPS with HTTP/2\n");
    std::printf("curl = curl --parallel over the same proxy, handshakes included, the better of --parallel-max 12 and "
                "%d over HTTP/1.1 (in brackets); floor = 1 RTT + bytes at the proxy's rate + the client's scan\n",
                kCurlParallel);
    std::printf("%-10s %4s  %9s %12s %9s %8s %8s  %s\n", "server", "RTT", "client ms", "curl ms", "floor ms",
                "/curl", "/floor", bench.referenceHost.isEmpty() ? "" : "reference build (same run)");
    for (int rtt : std::as_const(rtts)) {
        for (const Server &server : std::as_const(servers))
            bench.measure(server, rtt);
    }
    std::printf("targets (nginx-h2: <= 1200 ms at 150 ms, <= 900 ms at 100 ms; nginx HTTP/1.1: <= 4500 ms at "
                "150 ms): %s\n",
                bench.targetsMet ? "met" : "NOT met");
    return 0;
}
