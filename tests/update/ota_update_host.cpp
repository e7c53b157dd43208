// The shell's update start-up on its own: builds the application object with the
// product's names, creates the update controller, runs its start-up check and keeps
// the event loop going, as the entry point does. Tests copy this program into an
// application folder of their own, so the controller finds its updater, its files
// and its staging folder exactly where the product would.
//
// Options (time constants shortened for tests; what is not given keeps the product's
// value): --silent-ms N, --file-retry-ms N, --package-retry-ms N, --file-timeout-ms N,
// --package-timeout-ms N, --archive-limit-ms N, --exit-ms N, --linger-ms N (how long
// to go on after the first startupCheckDone).
// Observation: --tick-ms N runs a timer of N ms on the GUI thread and prints
// "largestTickGapMs <ms>", the largest gap between its ticks while an update was
// under way, at the end; --report-replies 1 prints "repliesRunning <n>",
// the network replies of the controller still running at the end; --trust-cert <PEM
// file> adds a certificate to the CAs every TLS connection of the process trusts
// (the local vendor service's own, made at its start).
//
// Standard output: "startupCheckDone" for every emission. Exit code 3
// after startupCheckDone and the linger time, 4 when nothing ended within a minute;
// a handoff ends the process itself (code 0).

#include "tests/support/TestApp.h"
#include "update/OtaUpdater.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <cstdio>

namespace {

void trustCertificate(const QString &pemFile)
{
    QFile file(pemFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(file.readAll(), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();

    QHash<QString, QString> options;
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2)
        options.insert(arguments.at(i), arguments.at(i + 1));
    auto option = [&](const char *name, int &value) {
        if (options.contains(QLatin1String(name)))
            value = options.value(QLatin1String(name)).toInt();
    };
    if (options.contains(QStringLiteral("--trust-cert")))
        trustCertificate(options.value(QStringLiteral("--trust-cert")));

    OtaTimings timings;
    option("--silent-ms", timings.silentTimeoutMs);
    option("--file-retry-ms", timings.fileRetry.pauseMs);
    option("--package-retry-ms", timings.packageRetry.pauseMs);
    option("--file-timeout-ms", timings.fileTransferTimeoutMs);
    option("--package-timeout-ms", timings.packageTransferTimeoutMs);
    option("--archive-limit-ms", timings.archiveTimeLimitMs);
    option("--exit-ms", timings.exitDelayMs);
    OtaUpdater updater(timings);

    int tickMs = 0;
    option("--tick-ms", tickMs);
    QElapsedTimer sinceTick;
    qint64 largestGap = 0;
    bool busyAtLastTick = false;
    QTimer ticker;
    if (tickMs > 0) {
        // Only gaps inside the attempt count: process start-up is not what is watched.
        QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
            const qint64 gap = sinceTick.restart();
            if (busyAtLastTick && updater.isBusy())
                largestGap = qMax(largestGap, gap);
            busyAtLastTick = updater.isBusy();
        });
        ticker.start(tickMs);
        sinceTick.start();
    }
    int reportReplies = 0;
    option("--report-replies", reportReplies);
    auto report = [&] {
        if (tickMs > 0)
            std::printf("largestTickGapMs %lld\n", static_cast<long long>(largestGap));
        if (reportReplies) {
            int running = 0;
            for (const QNetworkReply *reply : updater.findChildren<QNetworkReply *>()) {
                if (reply->isRunning())
                    ++running;
            }
            std::printf("repliesRunning %d\n", running);
        }
        std::fflush(stdout);
    };

    int linger = 0;
    option("--linger-ms", linger);
    int emitted = 0;
    QObject::connect(&updater, &OtaUpdater::startupCheckDone, &app, [&] {
        std::printf("startupCheckDone\n");
        std::fflush(stdout);
        if (++emitted == 1)
            QTimer::singleShot(linger, &app, [&] {
                report();
                QCoreApplication::exit(3);
            });
    });
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); });

    updater.startupCheck();
    return app.exec();
}
