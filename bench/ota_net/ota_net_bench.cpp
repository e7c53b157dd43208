// The incremental update on a slow link, 200 files of 40 KiB and 2000 of 4 KiB: the
// update host against the local vendor service (HTTP and its HTTPS) and against
// Debian's nginx where the CDN would be (HTTP/1.1, HTTPS with HTTP/1.1, HTTPS with
// HTTP/2), each through a proxy of ours that puts a round trip before every byte. For
// each server, round trip and file set it prints the client's time (median of the runs)
// three ways:
//   cold      from the start of the host process to the handoff: the manifest, its
//             connection and the files, started as curl is (the fair race);
//   -manifest the same less the manifest's own request and answer on an open
//             connection (curl's second fetch of it on one connection), so that both
//             sides fetch the same files from cold;
//   decision  from the update decision to the handoff (the connection the manifest
//             opened is warm by then);
// next to two references measured in the same run:
//   curl   curl's parallel fetch of the same 200 files (64 at once over HTTP/2; over
//          HTTP/1.1 the better of 12 and 64 connections), handshakes included: the
//          best tool a user could pick;
//   floor  one round trip, plus the delta's bytes at the rate the proxy carries them
//          (curl fetching one file of that size through the same proxy), plus the
//          client's own scan of that run (decision to the delta line).
//
//   ota_net_bench [--rtts 20,100,150] [--runs 3] [--servers service,nginx | nginx-h1,nginx-h1s,nginx-h2] [--files 200,2000]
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

constexpr int kCurlParallel = 64;

// The changed files of one case: 200 of 40 KiB or 2000 of 4 KiB, 8000 KiB either way.
struct FileSet
{
    int files = 200;
    int size = 40 * 1024;
};

// The time of the first journal line starting with `prefix`.
std::optional<QTime> journalTime(const QString &prefix)
{
    QFile file(AppPaths::appDataFolder() + QStringLiteral("/update.log"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    static const QRegularExpression line(QStringLiteral("^\\[\\d\\d-\\d\\d (\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d)\\] (.*)$"));
    for (const QString &text : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch() && match.captured(2).startsWith(prefix))
            return QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
    }
    return std::nullopt;
}

QString moduleName(int i)
{
    return QStringLiteral("lib/module%1.dll").arg(i, 4, 10, QLatin1Char('0'));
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
    qint64 coldMs = -1; // process start to the handoff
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
    void measure(const Server &server, int rttMs, const FileSet &set)
    {
        m_set = set;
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
        QList<qint64> cold;
        QList<qint64> scans;
        QString failure;
        for (int i = 0; i < runs; ++i) {
            const ClientRun run = runClient(scenario, server, QString());
            if (!run.handedOff) {
                failure = run.failure;
                break;
            }
            client << run.ms;
            cold << run.coldMs;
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
        const qint64 bytes = qint64(set.files) * set.size;
        const qint64 manifestOwn = manifestRequestMs(scenario, base, server);
        const qint64 floor = rate > 0 && !scans.isEmpty() ? median(scans) + rttMs + qint64(double(bytes) / rate) : -1;

        QString reference;
        if (!referenceHost.isEmpty()) {
            const ClientRun run = runClient(scenario, server, referenceHost);
            reference = run.handedOff ? QStringLiteral("%1 ms").arg(run.ms) : QStringLiteral("FAILED: ") + run.failure;
        }

        const qint64 ms = failure.isEmpty() ? median(client) : -1;
        const qint64 coldMs = failure.isEmpty() && !cold.contains(-1) ? median(cold) : -1;
        const qint64 withoutManifest = coldMs >= 0 && manifestOwn >= 0 ? coldMs - manifestOwn : -1;
        auto ratio = [](qint64 a, qint64 b) {
            return a > 0 && b > 0 ? QString::number(double(a) / double(b), 'f', 2) : QStringLiteral("-");
        };
        auto number = [](qint64 value) { return value >= 0 ? QString::number(value) : QStringLiteral("-"); };
        const QString curlText = curlMs >= 0 ? QStringLiteral("%1 (%2)").arg(curlMs).arg(curlParallel) : QStringLiteral("-");
        std::printf("%-10s %4d %5d  %7s %9s %8s %11s %8s %6s %6s %7s  %s\n", qPrintable(server.name), rttMs, set.files,
                    ms >= 0 ? qPrintable(number(coldMs)) : "FAILED", qPrintable(number(withoutManifest)),
                    qPrintable(number(ms)), qPrintable(curlText), qPrintable(number(floor)),
                    qPrintable(ratio(coldMs, curlMs)), qPrintable(ratio(withoutManifest, curlMs)),
                    qPrintable(ratio(withoutManifest, floor)), qPrintable(failure.isEmpty() ? reference : failure));
        std::fflush(stdout);

        // The targets: from cold and without the manifest, against curl from cold.
        const double toCurl = withoutManifest > 0 && curlMs > 0 ? double(withoutManifest) / double(curlMs) : 1e9;
        if (ms < 0)
            targetsMet = false;
        else if (server.name == QLatin1String("nginx-h2") && toCurl > 1.2)
            targetsMet = false;
        else if (server.name.startsWith(QLatin1String("nginx-h1")) && rttMs == 150
                 && toCurl > (set.files > 1000 ? 1.5 : 1.3))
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
        for (int i = 0; i < m_set.files; ++i) {
            const QByteArray content = randomBytes(m_set.size);
            all += content;
            if (!scenario.install(moduleName(i), randomBytes(m_set.size)) || !scenario.publishFile(moduleName(i), content))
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
        const QTime started = QTime::currentTime();
        const UpdateScenario::Run run = scenario.run(options);
        if (const std::optional<QTime> handedOff = journalTime(QStringLiteral("[ota] handoff to")))
            result.coldMs = (started.msecsTo(*handedOff) + 24 * 3600 * 1000) % (24 * 3600 * 1000);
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
        for (int i = 0; i < m_set.files; ++i) {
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

    // curl's --write-out figures of the last of `fetches` fetches of `url` in one curl,
    // which keeps its connection open between them (three, separated by spaces in
    // `format`), or nothing when a fetch failed.
    std::optional<QList<double>> curlFigures(const QString &url, const Server &server, const QString &format,
                                             int fetches = 1)
    {
        QProcess curl;
        curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments = curlOptions(server);
        for (int i = 0; i < fetches; ++i)
            arguments << QStringLiteral("--output") << QStringLiteral("/dev/null") << url;
        curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("--write-out"), format + QLatin1Char('\n')} + arguments);
        if (!curl.waitForFinished(120000) || curl.exitCode() != 0)
            return std::nullopt;
        const QStringList lines = QString::fromUtf8(curl.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList parts = lines.size() == fetches ? lines.constLast().split(QLatin1Char(' ')) : QStringList();
        if (parts.size() != 3)
            return std::nullopt;
        return QList<double>{parts.at(0).toDouble(), parts.at(1).toDouble(), parts.at(2).toDouble()};
    }

    // The manifest's own request and answer on an open connection: curl's second fetch
    // of it, on the connection of the first. (The proxy's handshake round trip comes
    // after curl's local connect: over plain HTTP a cold fetch less time_connect would
    // count it as the manifest's own.) Median of three.
    qint64 manifestRequestMs(UpdateScenario &scenario, const QString &base, const Server &server)
    {
        QList<qint64> times;
        for (int i = 0; i < 3; ++i) {
            const auto figures = curlFigures(base + scenario.servicePath(QStringLiteral("velmora-ota.json")), server,
                                             QStringLiteral("%{num_connects} %{time_appconnect} %{time_total}"), 2);
            if (!figures || figures->at(0) != 0)
                return -1;
            times << qint64(figures->at(2) * 1000.0);
        }
        return median(times);
    }

    // Bytes per ms the proxy carries: one file of the delta's size, from its first
    // byte to its last.
    double proxyRate(UpdateScenario &scenario, const QString &base, const Server &server)
    {
        const auto figures = curlFigures(base + scenario.servicePath(QStringLiteral("all.bin")), server,
                                         QStringLiteral("%{time_starttransfer} %{time_total} %{size_download}"));
        if (!figures)
            return -1;
        const double seconds = figures->at(1) - figures->at(0);
        return seconds > 0 ? figures->at(2) / (seconds * 1000.0) : -1;
    }

    FileSet m_set;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    Bench bench;
    QList<int> rtts{20, 100, 150};
    QStringList kinds{QStringLiteral("service"), QStringLiteral("nginx")};
    QList<FileSet> sets{FileSet{200, 40 * 1024}, FileSet{2000, 4 * 1024}};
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
        } else if (name == QLatin1String("--files")) {
            sets.clear();
            for (const QString &files : value.split(QLatin1Char(','))) {
                const int count = qBound(1, files.toInt(), 9999);
                sets << FileSet{count, int(8000LL * 1024 / count)};
            }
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
    const bool allNginx = kinds.contains(QStringLiteral("nginx"));
    if (allNginx || !kinds.filter(QStringLiteral("nginx-")).isEmpty()) {
        if (NginxServer::program().isEmpty()) {
            std::fprintf(stderr, "nginx is not installed (Debian package nginx-light)\n");
            return 1;
        }
        const QList<std::pair<NginxServer::Protocol, QString>> kindsOfNginx{
            {NginxServer::Protocol::Http1, QStringLiteral("nginx-h1")},
            {NginxServer::Protocol::Https1, QStringLiteral("nginx-h1s")},
            {NginxServer::Protocol::Https2, QStringLiteral("nginx-h2")}};
        for (const auto &[protocol, name] : kindsOfNginx) {
            if (!allNginx && !kinds.contains(name))
                continue;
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

    std::printf("incremental update: 200 changed files of 40 KiB or 2000 of 4 KiB (+ 12 MiB unchanged), "
                "median of %d runs\n",
                bench.runs);
    std::printf("service = local vendor service (HTTP/1.1), service-s its HTTPS; nginx-h1 HTTP/1.1, nginx-h1s "
                "HTTPS with HTTP/1.1, nginx-h2 HTTPS with HTTP/2\n");
    std::printf("cold = host process start to handoff (manifest included); -manif = cold less the manifest's own "
                "request and answer; decision = decision to handoff\n");
    std::printf("curl = curl --parallel of the same files from cold over the same proxy, handshakes included, the "
                "better of --parallel-max 12 and %d over HTTP/1.1 (in brackets); floor = 1 RTT + bytes at the proxy's "
                "rate + the client's scan\n",
                kCurlParallel);
    std::printf("%-10s %4s %5s  %7s %9s %8s %11s %8s %6s %6s %7s  %s\n", "server", "RTT", "files", "cold", "-manif",
                "decision", "curl ms", "floor", "c/curl", "m/curl", "m/floor",
                bench.referenceHost.isEmpty() ? "" : "reference build (same run)");
    for (int rtt : std::as_const(rtts)) {
        for (const FileSet &set : std::as_const(sets)) {
            for (const Server &server : std::as_const(servers))
                bench.measure(server, rtt, set);
        }
    }
    std::printf("targets (-manif against curl: nginx-h2 <= 1.2; nginx HTTP/1.1 at 150 ms <= 1.3 for 200 files, "
                "<= 1.5 for 2000): %s\n",
                bench.targetsMet ? "met" : "NOT met");
    return 0;
}
