// Times a whole incremental update of 200 changed files on loopback: the shell's
// update start-up (the update host, as in the end-to-end tests) against the local
// vendor service, from the update decision to the handoff, next to curl fetching the
// same 200 files in one run from the same service, one connection per file like the
// update. The attempt must stay well inside the 25000 ms silent limit.

#include "bench/support/BenchFiles.h"
#include "bench/support/UpdateJournalSpan.h"
#include "core/AppPaths.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "tests/update/UpdateScenario.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>

#include <cstdio>
#include <optional>

namespace {

constexpr int kFiles = 200;
constexpr int kFileSize = 40 * 1024;
constexpr int kRounds = 3;

struct Round
{
    qint64 attemptMs = 0; // update decision to handoff, from the journal
    qint64 processMs = 0; // host start to its end (includes the 600 ms exit delay)
    qint64 curlMs = 0;
};

std::optional<Round> runRound(VendorService &service, const QString &root, int index)
{
    TestHome home; // a fresh state file each round: the handoff records the version
    home.makeAppDataFolder();
    UpdateScenario scenario(service, root, QStringLiteral("round%1").arg(index));
    if (!scenario.installHost() || !scenario.install(UpdateScenario::programName(), "program")
        || !scenario.publishFile(UpdateScenario::programName(), "program"))
        return std::nullopt;
    // Unchanged bulk, so that the 200 changed files stay under half of the whole.
    const QByteArray bulk = randomBytes(12 * 1024 * 1024);
    if (!scenario.install(QStringLiteral("bulk.dat"), bulk) || !scenario.publishFile(QStringLiteral("bulk.dat"), bulk))
        return std::nullopt;
    QStringList urls;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("lib/module%1.dll").arg(i, 3, 10, QLatin1Char('0'));
        if (!scenario.install(name, randomBytes(kFileSize)) || !scenario.publishFile(name, randomBytes(kFileSize)))
            return std::nullopt;
        urls << service.url(scenario.storePath(name)).toString();
    }
    if (!scenario.publish())
        return std::nullopt;

    Round round;
    QElapsedTimer timer;
    timer.start();
    const UpdateScenario::Run run = scenario.run();
    round.processMs = timer.elapsed();
    if (!run.finished || run.exitCode != 0 || scenario.updaterArguments().size() != 5) {
        std::fprintf(stderr, "round %d: the update did not hand off (exit %d)\n%s\n", index, run.exitCode,
                     qPrintable(UpdateScenario::journal().join(QLatin1Char('\n'))));
        return std::nullopt;
    }
    const auto attempt = updateJournalSpan(QStringLiteral("[ota] auto update to"), {QStringLiteral("[ota] handoff to")});
    if (!attempt)
        return std::nullopt;
    round.attemptMs = attempt->first;

    // A connection of its own for every file, as the update does.
    QStringList curlArguments{QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-H"),
                              QStringLiteral("Connection: close")};
    for (const QString &url : std::as_const(urls))
        curlArguments << QStringLiteral("-o") << QStringLiteral("/dev/null") << url;
    QProcess curl;
    timer.restart();
    curl.start(QStringLiteral("curl"), curlArguments);
    if (!curl.waitForFinished(120000) || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed\n");
        return std::nullopt;
    }
    round.curlMs = timer.elapsed();
    return round;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/ota bench-XXXXXX"));
    VendorService service;
    if (!root.isValid() || !service.start(root.path())) {
        std::fprintf(stderr, "cannot start the local vendor service\n");
        return 1;
    }
    std::optional<Round> best;
    for (int i = 0; i < kRounds; ++i) {
        const std::optional<Round> round = runRound(service, root.path(), i);
        if (!round)
            return 1;
        if (!best || round->attemptMs < best->attemptMs)
            best = round;
    }
    std::printf("incremental update: %d changed files of %d KiB (+ 12 MiB unchanged), loopback, best of %d\n", kFiles,
                kFileSize / 1024, kRounds);
    std::printf("update decision to handoff   %7lld ms\n", static_cast<long long>(best->attemptMs));
    std::printf("whole host process           %7lld ms  (start-up, manifest, 600 ms exit delay included)\n",
                static_cast<long long>(best->processMs));
    std::printf("curl, same files, one run    %7lld ms\n", static_cast<long long>(best->curlMs));
    std::printf("ratio update/curl            %7.2f\n", double(best->attemptMs) / double(qMax<qint64>(1, best->curlMs)));
    std::printf("share of the 25000 ms limit  %7.1f %%\n", 100.0 * double(best->attemptMs) / 25000.0);
    return 0;
}
