// Applies 200 changed files of 40 KiB and two of 64 MiB to a 300 MiB installation with
// the updater, timing it from its start to the start of the restarted program, next to
// `cp` of the same files over a copy of the same installed files, in the same run.
#include "bench/support/BenchFiles.h"
#include "bench/support/BenchStats.h"
#include "platform/UpdateFileNames.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// The installation adds up to about 296 MiB: 200 x 40 KiB is 7.8 MiB, the two large files are 128
// MiB and the filler is 160 MiB.
constexpr int kSmallFiles = 200;
constexpr qint64 kSmallSize = 40 * 1024;
constexpr qint64 kLargeSize = 64LL * 1024 * 1024;
constexpr int kFillerFiles = 40;
constexpr qint64 kFillerSize = 4LL * 1024 * 1024;
constexpr int kRuns = 3;

QStringList changedFiles()
{
    // The one list behind the installed files, the cp target, the staged files and the update
    // list, as relative paths such as "lib/module_007.dll". sizeOf and the cp command rely on the
    // folders lib and data, so a file in a third folder needs changes there too.
    QStringList files;
    for (int i = 0; i < kSmallFiles; ++i)
        files << QStringLiteral("lib/module_%1.dll").arg(i, 3, 10, QLatin1Char('0'));
    files << QStringLiteral("data/large_1.pak") << QStringLiteral("data/large_2.pak");
    return files;
}

qint64 sizeOf(const QString &relative)
{
    return relative.startsWith(QLatin1String("data/")) ? kLargeSize : kSmallSize;
}

void syncAll()
{
    // Writes out the unsaved data of the whole machine, so other programs' writes can lengthen the
    // time.
    QProcess::execute(QStringLiteral("sync"), {});
}

qint64 monotonicNs()
{
    // The same clock and unit as in the stamp of the restarted program. CLOCK_MONOTONIC is shared
    // by the processes of a machine, which lets the two readings be subtracted.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Run
{
    // Both updaterMs and cpMs include the start of their process; cpSyncMs contains cpMs and the
    // sync after it.
    double updaterMs = 0;
    double cpMs = 0;
    double cpSyncMs = 0;
};

// Builds the installation, the cp target and the staged update anew, times cp, then times the
// updater. On false the values in run may be partly filled and must not be used.
bool oneRun(const QString &root, bool dirtyStaging, const QString &updaterProgram, Run *run)
{
    const QString parent = root + QStringLiteral("/install");
    const QString app = parent + QStringLiteral("/app");
    const QString staging = parent + QLatin1Char('/') + QLatin1String(platform::updateStagingFolderName());
    const QString listPath = staging + QLatin1Char('/') + QLatin1String(platform::updateListFileName());
    const QString target = root + QStringLiteral("/cp-target");
    // The last run has overwritten both folders, so they are built again and each run starts from
    // the same state.
    QDir(parent).removeRecursively();
    QDir(target).removeRecursively();
    const QStringList changed = changedFiles();
    // The installation: the files the update changes, filler up to 300 MiB, the program.
    for (const QString &file : changed) {
        // Installed, target and staged files each get random bytes of their own, so the contents
        // differ and neither program could skip a file as unchanged.
        if (!writeRandomFile(app + QLatin1Char('/') + file, sizeOf(file))
            || !writeRandomFile(target + QLatin1Char('/') + file, sizeOf(file)))
            return false;
    }
    for (int i = 0; i < kFillerFiles; ++i)
        writeRandomFile(app + QStringLiteral("/resources/filler_%1.bin").arg(i), kFillerSize);
    QFile::copy(QStringLiteral(ORVEX_BENCH_PROGRAM), app + QStringLiteral("/Orvex"));
    // The restarted program needs the owner's execute permission.
    QFile::setPermissions(app + QStringLiteral("/Orvex"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                               | QFileDevice::ExeOwner);
    QByteArray list;
    for (const QString &file : changed) {
        if (!writeRandomFile(staging + QLatin1Char('/') + file, sizeOf(file)))
            return false;
        // One path per line, relative to the staging folder, each ended by a newline.
        list += file.toUtf8() + '\n';
    }
    QFile listFile(listPath);
    if (!listFile.open(QIODevice::WriteOnly) || listFile.write(list) != list.size())
        return false;
    // The list may still sit in the file's buffer; closing it makes it complete for the updater.
    listFile.close();
    // Puts the files just built on disk first, or writing them out would fall into the measured
    // times.
    syncAll();

    // cp of the same files over the same installed files.
    QElapsedTimer timer;
    timer.start();
    QProcess cp;
    // The target already holds lib and data with files of the same names, so cp overwrites them
    // just as the update replaces installed ones.
    cp.start(QStringLiteral("cp"), {QStringLiteral("-r"), staging + QStringLiteral("/lib"),
                                    staging + QStringLiteral("/data"), target + QLatin1Char('/')});
    if (!cp.waitForFinished(120000) || cp.exitCode() != 0)
        return false;
    run->cpMs = timer.nsecsElapsed() / 1e6;
    syncAll();
    // The timer was not restarted: a cp of 100 ms and a sync of 400 ms give 500.
    run->cpSyncMs = timer.nsecsElapsed() / 1e6;
    const qint64 endedPid = cp.processId();

    // Comes after cp was timed, so the cp figures are for staged files already on disk in both
    // modes, and only the updater meets unsaved ones.
    if (dirtyStaging) {
        // The client has just written the staged files: rewrite them without a sync.
        for (const QString &file : changed)
            writeRandomFile(staging + QLatin1Char('/') + file, sizeOf(file));
    }

    const QString stamp = root + QStringLiteral("/restart-stamp");
    // A stamp left by the previous run could otherwise be read as this run's and give a negative
    // time.
    QFile::remove(stamp);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("ORVEX_BENCH_STAMP"), stamp);
    QProcess updater;
    updater.setProcessEnvironment(env);
    const qint64 startNs = monotonicNs();
    updater.start(updaterProgram,
                  {QString::number(endedPid ? endedPid : 999999), staging, app, QStringLiteral("Orvex"), listPath});
    if (!updater.waitForFinished(120000) || updater.exitCode() != 0) {
        std::printf("updater failed: exit %d\n", updater.exitCode());
        return false;
    }
    QFile stampFile(stamp);
    if (!stampFile.open(QIODevice::ReadOnly))
        return false;
    // The end is the restarted program's own stamp, not the updater's exit: a start at 5000000000
    // ns and a stamp of 5250000000 ns give 250 ms.
    run->updaterMs = (stampFile.readAll().trimmed().toLongLong() - startNs) / 1e6;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The folder decides which disk is measured. A run needs about 570 MiB there: the
    // installation, the cp target and the staged files.
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    // Another build of the updater to time in its place, to compare two of them.
    const QString updaterProgram = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(ORVEX_BENCH_UPDATER);
    // Removed with all its content when main returns, after a failed run too.
    QTemporaryDir root(base + QStringLiteral("/orvex-updater-bench-XXXXXX"));
    if (!root.isValid())
        return 1;
    std::printf("updater bench: %d x 40 KiB + 2 x 64 MiB into a 300 MiB installation, %d runs, in %s, %s\n",
                kSmallFiles, kRuns, qPrintable(base), qPrintable(updaterProgram));
    for (const bool dirty : {false, true}) {
        std::vector<double> updater, cp, cpSync;
        for (int i = 0; i < kRuns; ++i) {
            Run run;
            if (!oneRun(root.path(), dirty, updaterProgram, &run)) {
                std::printf("run failed\n");
                return 1;
            }
            std::printf("  %s run %d: updater start->restart %.1f ms, cp %.1f ms, cp+sync %.1f ms\n",
                        dirty ? "staged data not yet on disk" : "staged data on disk", i + 1, run.updaterMs, run.cpMs,
                        run.cpSyncMs);
            updater.push_back(run.updaterMs);
            cp.push_back(run.cpMs);
            cpSync.push_back(run.cpSyncMs);
        }
        // These are ratios of medians, unlike a median of each run's ratio, and the target is only
        // printed: the exit code stays 0 above it.
        const double u = median(updater);
        const double c = median(cp);
        const double cs = median(cpSync);
        std::printf("%s: updater %.1f ms, cp %.1f ms, ratio %.2f (target <= 1.5); cp+sync %.1f ms, ratio %.2f\n",
                    dirty ? "staged data not yet on disk" : "staged data on disk", u, c, u / c, cs, u / cs);
    }
    return 0;
}
