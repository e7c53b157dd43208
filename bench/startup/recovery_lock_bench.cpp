// What an unfinished install costs the client's start when a stuck updater holds the
// work folder, next to the same start with the folder free (the updater's own run, the
// floor), measured in the same run with the real updater. A third figure waits the
// updater out, as the start did before it bounded the wait.

#include "bench/support/BenchStats.h"
#include "tests/support/TestFiles.h"
#include "platform/InstallLock.h"
#include "platform/UpdateFileNames.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "update/InstallRecovery.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRounds = 5;

// One start's recovery step, in ms: the lock held by a stuck updater or free; lockWaitMs as the start uses it.
qint64 recoveryMs(bool held, int lockWaitMs, InstallRecovery::Outcome *outcome)
{
    TestHome home;
    home.makeAppDataFolder();
    const QString app = home.path() + QStringLiteral("/install/app");
    const QString updater = app + QLatin1Char('/') + QLatin1String(platform::updaterFileName());
    QDir().mkpath(app);
    QFile::copy(QStringLiteral(ORVEX_UPDATER), updater);
    const QString work = InstallRecovery::workFolder(app);
    writeFile(work + QLatin1Char('/') + QLatin1String(platform::updateJournalFileName()), "unfinished\n");
    platform::InstallLock stuck;
    unsigned long error = 0;
    if (held)
        stuck.acquire((work + QLatin1Char('/') + QLatin1String(platform::updateLockFileName())).toUtf8().toStdString(),
                      &error);
    QElapsedTimer clock;
    clock.start();
    *outcome = InstallRecovery::recoverUnfinishedInstall(app, QDir::tempPath(), InstallRecovery::kRecoveryTimeoutMs,
                                                         lockWaitMs);
    return clock.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    std::vector<qint64> free, held;
    InstallRecovery::Outcome outcome;
    for (int i = 0; i < kRounds; ++i) {
        free.push_back(recoveryMs(false, InstallRecovery::kLockWaitMs, &outcome));
        held.push_back(recoveryMs(true, InstallRecovery::kLockWaitMs, &outcome));
    }
    const qint64 freeMs = median(free);
    const qint64 heldMs = median(held);
    std::printf("Recovery step of the start, median of %d, real updater, unfinished install\n", kRounds);
    std::printf("work folder free (reference)         %7lld ms\n", static_cast<long long>(freeMs));
    std::printf("held by a stuck updater              %7lld ms   ratio %.1f   (bound %d ms)\n",
                static_cast<long long>(heldMs), double(heldMs) / double(std::max<qint64>(freeMs, 1)),
                InstallRecovery::kLockWaitMs);
    if (argc > 1 && QByteArray(argv[1]) == "--unbounded") {
        const qint64 waitedMs = recoveryMs(true, InstallRecovery::kRecoveryTimeoutMs, &outcome);
        std::printf("held, waited out as before (once)    %7lld ms   ratio %.1f\n", static_cast<long long>(waitedMs),
                    double(waitedMs) / double(std::max<qint64>(freeMs, 1)));
    }
    return 0;
}
