// Scans an installation of 300 MiB in a few hundred files, the way the incremental
// update does before it downloads anything, and sets the rate against sha256sum and
// openssl over the very same files in the same run. Every file matches its manifest
// entry, so every byte is hashed.

#include "bench/support/BenchStats.h"
#include "update/ScanStageWorker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>

namespace {

// Builds a scratch installation, takes its manifest from a first sha256sum run whose time is
// dropped, then times the scan worker, sha256sum and openssl in turn over several rounds and
// prints the best rate of each. The relative paths from writeInstallation() tie the steps
// together, as arguments of both programs and as keys of the manifest. A step that reports failure
// ends the run with exit code 1 before any figures are printed.
constexpr qint64 kMiB = 1024 * 1024;
constexpr int kRounds = 3;

// A few large libraries, many small files: 2 × 64 MiB, 6 × 16 MiB, 292 files for the rest.
QList<qint64> fileSizes()
{
    QList<qint64> sizes{64 * kMiB, 64 * kMiB};
    for (int i = 0; i < 6; ++i)
        sizes.append(16 * kMiB);
    // 224 MiB is what the eight large files above take: 2 × 64 + 6 × 16. Change them and this
    // number has to follow, or the total is no longer 300 MiB.
    const qint64 rest = 300 * kMiB - 224 * kMiB;
    const int small = 292;
    qint64 given = 0;
    for (int i = 0; i < small - 1; ++i) {
        // Half the average plus a spread below one average: with rest / small = 272917, sizes run
        // from 136458 to at most 409374 bytes, the same on every run.
        const qint64 size = rest / small / 2 + (i * 7919) % (rest / small);
        sizes.append(size);
        given += size;
    }
    // The last file takes up whatever the spread and the integer divisions left over, here 1682321
    // bytes, so the sum is exact.
    sizes.append(rest - given);
    return sizes;
}

bool writeInstallation(const QString &root, QStringList *files)
{
    QByteArray block(kMiB, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run; fillRange() covers the whole uninitialized
    // block, as 1 MiB divides evenly into 32-bit words.
    QRandomGenerator generator(20240611);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    const QList<qint64> sizes = fileSizes();
    for (int i = 0; i < sizes.size(); ++i) {
        const QString relative = QStringLiteral("lib%1/file-%2.bin").arg(i % 12).arg(i, 3, 10, QLatin1Char('0'));
        const QString path = root + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // The byte wraps at 256, so file 256 starts like file 0; there the sizes tell them apart
        // (189951 bytes against 64 MiB).
        block[0] = static_cast<char>(i); // no two files alike
        for (qint64 left = sizes.at(i); left > 0; left -= kMiB)
            file.write(block.constData(), qMin(left, kMiB));
        files->append(relative);
    }
    return true;
}

// Runs a program over all files at once; its output and the elapsed time.
std::optional<std::pair<qint64, QByteArray>> timeProgram(const QString &program, const QStringList &arguments,
                                                        const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    // Also false when the program could not be started, so a missing tool ends up as nullopt too.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return std::make_pair(timer.nsecsElapsed(), process.readAllStandardOutput());
}

// The worker's own run, from start to its queued result.
std::optional<qint64> timeScan(const QString &root, const ManifestFiles &manifest)
{
    QObject owner;
    auto *worker = new ScanStageWorker(&owner, root, manifest);
    std::optional<qint64> elapsed;
    QElapsedTimer timer;
    // With owner as context the handler runs in this thread's event loop, so a result sent from
    // the worker's thread before exec() starts stays queued and exit() still ends that loop.
    QObject::connect(worker, &ScanStageWorker::done, &owner,
                     [&](bool ok, const QList<DeltaEntry> &needed, const QString &) {
                         // A non-empty list means some file did not match its entry; elapsed then
                         // stays empty and main() gives up rather than report that run.
                         if (ok && needed.isEmpty())
                             elapsed = timer.nsecsElapsed();
                         QCoreApplication::exit(0);
                     });
    timer.start();
    worker->start();
    QCoreApplication::exec();
    worker->wait();
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QStringList files;
    if (!dir.isValid() || !writeInstallation(dir.path(), &files)) {
        std::fprintf(stderr, "cannot write the installation\n");
        return 1;
    }
    qint64 total = 0;
    for (const QString &file : std::as_const(files))
        total += QFileInfo(dir.path() + QLatin1Char('/') + file).size();

    // The manifest's digests come from sha256sum, an implementation of its own; this
    // run also warms the page cache for everyone.
    const auto reference = timeProgram(QStringLiteral("sha256sum"), files, dir.path());
    if (!reference) {
        std::fprintf(stderr, "sha256sum failed\n");
        return 1;
    }
    ManifestFiles manifest;
    for (const QByteArray &line : reference->second.split('\n')) {
        // 64 hex digits, two separator characters, then the path from index 66; this skips the
        // empty piece after the final newline.
        if (line.size() < 67)
            continue;
        const QString path = QString::fromUtf8(line.mid(66));
        manifest.insert(path, {QFileInfo(dir.path() + QLatin1Char('/') + path).size(), QString::fromLatin1(line.left(64))});
    }
    // Catches skipped lines as well as paths that fell together under one key.
    if (manifest.size() != files.size()) {
        std::fprintf(stderr, "could not read sha256sum's output\n");
        return 1;
    }

    // 0 stands for "no time yet". Each column keeps its own minimum, so the three figures may come
    // from different rounds.
    qint64 best[3] = {0, 0, 0}; // scan, sha256sum, openssl
    QStringList opensslArguments{QStringLiteral("dgst"), QStringLiteral("-sha256")};
    opensslArguments += files;
    for (int round = 0; round < kRounds; ++round) {
        const auto scan = timeScan(dir.path(), manifest);
        const auto sum = timeProgram(QStringLiteral("sha256sum"), files, dir.path());
        const auto openssl = timeProgram(QStringLiteral("openssl"), opensslArguments, dir.path());
        if (!scan || !sum || !openssl) {
            std::fprintf(stderr, "a run failed (scan %d, sha256sum %d, openssl %d)\n", scan.has_value(),
                         sum.has_value(), openssl.has_value());
            return 1;
        }
        const qint64 times[3] = {*scan, sum->first, openssl->first};
        for (int i = 0; i < 3; ++i)
            best[i] = best[i] == 0 ? times[i] : qMin(best[i], times[i]);
    }

    const double scan = megabytesPerSecond(total, best[0] / 1e6);
    const double sum = megabytesPerSecond(total, best[1] / 1e6);
    const double openssl = megabytesPerSecond(total, best[2] / 1e6);
    std::printf("installation: %lld files, %.1f MiB (best of %d rounds, page cache warm)\n",
                static_cast<long long>(files.size()), double(total) / kMiB, kRounds);
    std::printf("scan (ScanStageWorker)   %8.1f MB/s  %7.1f ms\n", scan, best[0] / 1e6);
    std::printf("sha256sum                %8.1f MB/s  %7.1f ms\n", sum, best[1] / 1e6);
    std::printf("openssl dgst -sha256     %8.1f MB/s  %7.1f ms\n", openssl, best[2] / 1e6);
    std::printf("ratio scan/sha256sum     %8.2f\n", scan / sum);
    // The target is only printed: the exit code stays 0 whatever the ratio. Over equal bytes, 200
    // ms for the scan against 180 ms for openssl gives 0.90.
    std::printf("ratio scan/openssl       %8.2f  (target >= 0.90)\n", scan / openssl);
    return 0;
}
