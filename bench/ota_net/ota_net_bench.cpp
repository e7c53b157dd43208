// The 200-file incremental update on a slow link: the update host against the local
// vendor service, over plain HTTP and over its HTTPS, directly (0 ms) and through a
// proxy of ours that puts a round trip of 20, 50, 100 or 150 ms before every byte.
// Prints the time from the update decision to the handoff next to the floor of a
// strictly sequential fetch (200 × RTT) and, when given, the same update run by a
// reference build of the host (the code before the change) in the same run.
//
//   ota_net_bench [--reference-host <ota_update_host of the reference build>]
//                 [--rtts 0,20,50,100,150]
//
// The reference host is built by bench/ota_net/build_reference.sh. The HTTPS service
// makes its certificate at start; the bench reads it off the first connection and
// each host trusts it for that run only (--trust-cert).

#include "core/AppPaths.h"
#include "tests/support/LatencyProxy.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "tests/update/UpdateScenario.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTime>
#include <QUrl>

#include <cstdio>
#include <optional>

namespace {

constexpr int kFiles = 200;
constexpr int kFileSize = 40 * 1024;
constexpr qint64 kSilentLimitMs = 25000;

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

struct Outcome
{
    bool handedOff = false;
    qint64 ms = -1;        // decision to the handoff, or to the failure line
    int filesRequested = 0; // store requests the service saw
    QString failure;       // the failure line's reason
};

// Milliseconds from the journal line starting with `from` to the first later one
// starting with one of `to`; the matched line comes back too.
std::optional<std::pair<qint64, QString>> journalSpan(const QString &from, const QStringList &to)
{
    QFile file(AppPaths::appDataFolder() + QStringLiteral("/update.log"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    static const QRegularExpression line(QStringLiteral("^\\[\\d\\d-\\d\\d (\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d)\\] (.*)$"));
    std::optional<QTime> start;
    for (const QString &text : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            continue;
        const QTime time = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
        if (!start) {
            if (match.captured(2).startsWith(from))
                start = time;
            continue;
        }
        for (const QString &end : to) {
            if (match.captured(2).startsWith(end)) {
                qint64 span = start->msecsTo(time);
                return std::make_pair(span < 0 ? span + 24 * 3600 * 1000 : span, match.captured(2));
            }
        }
    }
    return std::nullopt;
}

// The service's certificate, as its first TLS connection shows it, in a PEM file.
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

class Bench
{
public:
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/ota net bench-XXXXXX")};
    VendorService http;
    VendorService https;
    QString certificate;
    QString referenceHost;
    int cases = 0;

    std::optional<Outcome> run(bool secure, int rttMs, bool reference)
    {
        VendorService &service = secure ? https : http;
        LatencyProxy proxy;
        if (rttMs > 0 && !proxy.start(quint16(QUrl(service.baseUrl()).port()), rttMs, 300))
            return std::nullopt;
        TestHome home; // a fresh state file: the handoff records the version
        home.makeAppDataFolder();
        UpdateScenario scenario(service, root.path(), QStringLiteral("case%1").arg(++cases));
        if (rttMs > 0)
            scenario.setClientBaseUrl(proxy.baseUrlFor(service.baseUrl()));
        if (!scenario.installHost(true, reference ? referenceHost : QString())
            || !scenario.install(UpdateScenario::programName(), "program")
            || !scenario.publishFile(UpdateScenario::programName(), "program"))
            return std::nullopt;
        // Unchanged bulk, so that the 200 changed files stay under half of the whole.
        const QByteArray bulk = randomBytes(12 * 1024 * 1024);
        if (!scenario.install(QStringLiteral("bulk.dat"), bulk) || !scenario.publishFile(QStringLiteral("bulk.dat"), bulk))
            return std::nullopt;
        for (int i = 0; i < kFiles; ++i) {
            const QString name = QStringLiteral("lib/module%1.dll").arg(i, 3, 10, QLatin1Char('0'));
            if (!scenario.install(name, randomBytes(kFileSize)) || !scenario.publishFile(name, randomBytes(kFileSize)))
                return std::nullopt;
        }
        if (!scenario.publish() || !service.reset())
            return std::nullopt;

        QStringList options;
        if (secure)
            options << QStringLiteral("--trust-cert") << certificate;
        const UpdateScenario::Run run = scenario.run(options);
        Outcome outcome;
        outcome.handedOff = run.finished && run.exitCode == 0 && scenario.updaterArguments().size() == 5;
        outcome.filesRequested = scenario.storeFetches().size();
        const auto span = journalSpan(QStringLiteral("[ota] auto update to"),
                                      {QStringLiteral("[ota] handoff to"), QStringLiteral("[ota] FAILED")});
        if (span) {
            outcome.ms = span->first;
            if (!outcome.handedOff)
                outcome.failure = span->second.section(QStringLiteral("reason="), 1);
        } else {
            const QStringList journal = UpdateScenario::journal();
            outcome.failure = journal.isEmpty() ? QStringLiteral("no journal") : journal.constLast();
        }
        return outcome;
    }
};

QString describe(const std::optional<Outcome> &outcome)
{
    if (!outcome)
        return QStringLiteral("set-up failed");
    if (outcome->handedOff)
        return QStringLiteral("%1 ms").arg(outcome->ms);
    return QStringLiteral("FAILED after %1 ms, %2/%3 files requested: %4")
        .arg(outcome->ms)
        .arg(outcome->filesRequested)
        .arg(kFiles)
        .arg(outcome->failure);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    Bench bench;
    QList<int> rtts{0, 20, 50, 100, 150};
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--reference-host")) {
            bench.referenceHost = arguments.at(i + 1);
        } else if (arguments.at(i) == QLatin1String("--rtts")) {
            rtts.clear();
            for (const QString &rtt : arguments.at(i + 1).split(QLatin1Char(',')))
                rtts << rtt.toInt();
        }
    }
    if (!bench.root.isValid() || !bench.http.start(bench.root.path()) || !bench.https.start(bench.root.path(), true)) {
        std::fprintf(stderr, "cannot start the local vendor service\n");
        return 1;
    }
    bench.certificate = bench.root.filePath(QStringLiteral("service-cert.pem"));
    if (!saveServiceCertificate(bench.https.baseUrl(), bench.certificate)) {
        std::fprintf(stderr, "cannot read the HTTPS service's certificate\n");
        return 1;
    }

    std::printf("incremental update: %d changed files of %d KiB (+ 12 MiB unchanged); decision to handoff\n", kFiles,
                kFileSize / 1024);
    std::printf("%-6s %7s %9s  %-12s %7s  %s\n", "proto", "RTT ms", "floor ms", "this build", "/floor",
                bench.referenceHost.isEmpty() ? "" : "reference build (same run)");
    bool targets = true;
    for (bool secure : {false, true}) {
        for (int rtt : std::as_const(rtts)) {
            const std::optional<Outcome> now = bench.run(secure, rtt, false);
            std::optional<Outcome> before;
            if (!bench.referenceHost.isEmpty())
                before = bench.run(secure, rtt, true);
            const qint64 floor = qint64(kFiles) * rtt;
            const QString ratio = now && now->handedOff && floor > 0
                ? QString::number(double(now->ms) / double(floor), 'f', 2)
                : QStringLiteral("-");
            std::printf("%-6s %7d %9lld  %-12s %7s  %s\n", secure ? "https" : "http", rtt,
                        static_cast<long long>(floor), qPrintable(describe(now)), qPrintable(ratio),
                        before ? qPrintable(describe(before)) : "");
            std::fflush(stdout);
            if (!now || !now->handedOff)
                targets = false;
            else if (secure && rtt == 100 && now->ms > 8000)
                targets = false;
            else if (rtt == 150 && now->ms > kSilentLimitMs / 2)
                targets = false;
            else if (rtt == 0 && before && before->handedOff && now->ms > before->ms)
                targets = false;
        }
    }
    std::printf("targets (100 ms HTTPS <= 8000 ms; 150 ms under half the 25000 ms limit; 0 ms no slower than the "
                "reference): %s\n",
                targets ? "met" : "NOT met");
    return 0;
}
