// Start-up of the client against the local vendor service, next to a bare web view
// program on the same address, measured in the same run: the time from process start
// to the first loaded page, and the peak memory (PSS summed over the process and all
// its web engine helpers). Each program starts cold, with a fresh home, several times.

#include "bench/support/BenchStats.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"
#include "core/ServiceSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <unistd.h>

namespace {

// An odd count gives the medians one true middle: median() sorts the nine values and takes index 9
// / 2 = 4, so each figure printed comes from a measured round.
constexpr int kRounds = 9;
// Counts from the process start. A run that passes it without a page keeps readyMs at -1, which
// main takes as a failed round.
constexpr int kReadyTimeoutMs = 60000;
constexpr int kSettleMs = 1500; // memory keeps being sampled this long after the page is there
// The shortest gap between two samples. Walking /proc takes time of its own, so the real gap is
// longer.
constexpr int kSampleMs = 25;
// The port stands again in the service's arguments in main; the two must change together, and the
// client must be built for this same address.
const QString kLocalBase = QStringLiteral("http://127.0.0.1:47631");

// The process and everything it started, from the parent links in /proc.
QList<qint64> processTree(qint64 root)
{
    // One pass over /proc fills a child-to-parent map, and the tree is then built from the map
    // alone. An entry whose stat text holds no ')', such as an empty one, is left out.
    QHash<qint64, qint64> parentOf;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // The command name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last ')'. "1234 (a) b) S 77 ..." leaves "S", "77" and the rest, which
        // puts the parent at index 1.
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields.at(1).toLongLong());
    }
    // The list grows while it is walked, which finds grandchildren too: with 11 started by 10 and
    // 12 by 11, root 10 gives 10, 11, 12. The walk goes by index because appending can invalidate
    // iterators. The root is in the result even if /proc no longer lists it.
    QList<qint64> tree{root};
    for (int i = 0; i < tree.size(); ++i)
        for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it)
            if (it.value() == tree.at(i))
                tree << it.key();
    return tree;
}

qint64 pssKiB(qint64 pid)
{
    // PSS splits each shared page among the processes mapping it, so the values of a tree can be
    // added without counting shared libraries several times. The colon in "Pss:" keeps out lines
    // such as "Pss_Anon:". "Pss:   5120 kB" gives 5120; a process without the line adds 0.
    const QByteArray rollup = readFile(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    for (const QByteArray &line : rollup.split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLongLong();
    return 0;
}

struct Sample
{
    // Stays at -1 until the page is seen to load, so 0 or more means a page that loaded.
    qint64 readyMs = -1;
    qint64 peakPssKiB = 0;
};

// The two differ in how they report the page: Bare prints a line on standard output, Client writes
// to its log file.
enum class Program { Bare, Client };

// Starts one program in its own environment, polls it until the page is there and the settling
// time is over, then kills it. A program that does not start gives the default Sample, whose
// readyMs of -1 marks the failure.
Sample runOnce(Program which, const QString &clientExe, const QString &bareExe)
{
    // Declared before the process, so it is destroyed after it: the folder is removed only once
    // the program using it is gone.
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const char *folders[][2] = {{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                                {"XDG_CONFIG_HOME", "config"}, {"TMPDIR", "tmp"}};
    // Setting HOME alone would not do, since an XDG variable inherited from the caller takes
    // precedence over the default folder under HOME.
    for (const auto &folder : folders) {
        const QString path = home.filePath(QLatin1String(folder[1]));
        QDir().mkpath(path);
        environment.insert(QLatin1String(folder[0]), path);
    }
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The web engine refuses to start as root while its sandbox is on.
    if (geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    // The copied environment would otherwise pass on whatever the caller's shell has set for
    // these.
    for (const char *name : {"VELMORA_WEB_URL", "VELMORA_LOG_URL", "VELMORA_OTA_URL"})
        environment.remove(QLatin1String(name));

    // Lies under the XDG_DATA_HOME set above, so it cannot hold a line of an earlier run. If the
    // client's log moves, this path must follow, or each client run waits until the time-out.
    const QString shellLog = home.filePath(QStringLiteral("data/Halvenor/VelmoraOrvex/shell.log"));
    // Only the bare program is given this address; the client starts without arguments. The time
    // makes the address differ from run to run.
    const QString address = kLocalBase + QStringLiteral("/client/?t=")
                            + QString::number(QDateTime::currentMSecsSinceEpoch());

    // The client's journal of load results writes the outcome as 1/0 or true/false.
    static const QRegularExpression loadedPattern(QStringLiteral("\\[loadFinished\\] ok=(1|true)\\b"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(QProcess::nullDevice());
    Sample sample;
    QElapsedTimer clock;
    // Runs from before the start, so creating the process is part of the measured time.
    clock.start();
    if (which == Program::Bare)
        process.start(bareExe, {address});
    else
        process.start(clientExe, {});
    if (!process.waitForStarted(10000))
        return sample;

    QByteArray output;
    QElapsedTimer sinceSample;
    sinceSample.start();
    // Negative while the page is awaited; afterwards the moment on clock when sampling ends.
    qint64 settleUntil = -1;
    QList<qint64> tree{process.processId()};
    // A page ready at 2000 ms is sampled until 3500 ms. The time-out bounds the settling too: a
    // page ready at 59000 ms is sampled only until 60000 ms.
    while (clock.elapsed() < kReadyTimeoutMs && (settleUntil < 0 || clock.elapsed() < settleUntil)) {
        if (sample.readyMs < 0) {
            // The wait of up to 2 ms also paces the polling of the client's log. Output is
            // collected over the passes because "ready\n" may arrive split between two reads.
            process.waitForReadyRead(2);
            output += process.readAllStandardOutput();
            const bool ready = which == Program::Bare
                                   ? output.contains("ready\n")
                                   : loadedPattern.match(QString::fromUtf8(readFile(shellLog))).hasMatch();
            if (ready) {
                sample.readyMs = clock.elapsed();
                settleUntil = sample.readyMs + kSettleMs;
            }
        } else {
            QThread::msleep(2);
        }
        // Sampling starts with the process, so a peak during loading counts as well. The tree is
        // rebuilt each time because helpers come and go, and the peak is the largest sum at one
        // moment, not the sum of each process's own peak.
        if (sinceSample.elapsed() >= kSampleMs) {
            sinceSample.restart();
            tree = processTree(process.processId());
            qint64 total = 0;
            for (const qint64 pid : tree)
                total += pssKiB(pid);
            sample.peakPssKiB = std::max(sample.peakPssKiB, total);
        }
        if (process.state() == QProcess::NotRunning)
            break;
    }
    // The helpers go with the program; those still there are ended by their ids, when
    // an id still names a helper of the web engine.
    const qint64 program = process.processId();
    process.kill();
    process.waitForFinished(10000);
    const QString helpers = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath);
    for (const qint64 pid : tree)
        if (pid != program)
            TestProcess::killIfFrom(pid, helpers);
    return sample;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    // A client built for another address is no failure of the benchmark, so this ends with 0.
    if (ServiceSettings::baseUrl() != kLocalBase) {
        out << "skipped: the client is built for " << ServiceSettings::baseUrl() << ", the benchmark needs "
            << kLocalBase << "\n";
        return 0;
    }

    // Standard error is passed through to the console, while standard output stays readable here
    // for the service's first line. On an early return the destructor of QProcess kills the
    // service.
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral("python3"),
                  {sourceTreePath(QStringLiteral("tools/vendor_service/vendor_service.py")), QStringLiteral("--port"),
                   QStringLiteral("47631"), QStringLiteral("--stop-on-stdin-eof")});
    // The first line has to say LISTENING before a program is started, or the first run could meet
    // a port that nobody serves yet.
    if (!service.waitForStarted(10000) || !service.waitForReadyRead(10000)
        || !service.readLine().startsWith("LISTENING")) {
        out << "the local vendor service could not start on port 47631\n";
        return 1;
    }

    const QString clientExe = QStringLiteral(ORVEX_EXECUTABLE);
    const QString bareExe = QStringLiteral(BARE_EXECUTABLE);
    QList<qint64> bareMs, clientMs, bareKiB, clientKiB;
    // Each round runs the two back to back, so its ratio sees the same machine load.
    QList<double> timeRatios, memoryRatios;
    // One unmeasured start of each warms the disk cache for both alike.
    runOnce(Program::Bare, clientExe, bareExe);
    runOnce(Program::Client, clientExe, bareExe);
    for (int round = 0; round < kRounds; ++round) {
        const Sample bare = runOnce(Program::Bare, clientExe, bareExe);
        const Sample client = runOnce(Program::Client, clientExe, bareExe);
        // One failed round ends the benchmark, since a -1 would spoil the ratios and medians.
        if (bare.readyMs < 0 || client.readyMs < 0) {
            out << "round " << round + 1 << ": a program did not load the page\n";
            return 1;
        }
        // The division drops the fraction of a MiB, here and in the medians below; the ratios are
        // taken from the full KiB values.
        out << "round " << round + 1 << ": bare " << bare.readyMs << " ms " << bare.peakPssKiB / 1024 << " MiB, client "
            << client.readyMs << " ms " << client.peakPssKiB / 1024 << " MiB\n";
        // QTextStream buffers its text; without the flush the rounds would not show while the
        // benchmark runs.
        out.flush();
        timeRatios << double(client.readyMs) / double(bare.readyMs);
        memoryRatios << double(client.peakPssKiB) / double(bare.peakPssKiB);
        bareMs << bare.readyMs;
        clientMs << client.readyMs;
        bareKiB << bare.peakPssKiB;
        clientKiB << client.peakPssKiB;
    }
    // The end of its standard input is the service's signal to stop, as its last argument asks.
    service.closeWriteChannel();
    service.waitForFinished(5000);

    // The median of the ratios is not the ratio of the medians. Bare times 100, 200, 400 with
    // client times 120, 400, 440 give ratios 1.2, 2.0, 1.1 and so 1.2, while the medians alone
    // would give 400 / 200 = 2.0.
    const double timeRatio = median(timeRatios);
    const double memoryRatio = median(memoryRatios);
    out << "\nmedian of " << kRounds << " cold starts (process start to first loaded page, peak PSS of the process tree)\n";
    out << "  bare web view: " << median(bareMs) << " ms, " << median(bareKiB) / 1024 << " MiB\n";
    out << "  client:        " << median(clientMs) << " ms, " << median(clientKiB) / 1024 << " MiB\n";
    // The targets are only printed; the exit code does not depend on them.
    out << "  median of the rounds' ratios: time " << QString::number(timeRatio, 'f', 2) << " (target <= 1.15), memory "
        << QString::number(memoryRatio, 'f', 2) << " (target <= 1.10)\n";
    return 0;
}
