// Binary patches against whole files: the update host against Debian's nginx through a
// proxy that puts a round trip before every byte, for one release published twice in the
// same run: with patches from the installed release (ota-publish --previous) and without
// (the whole-file reference). For each case, server and round trip it prints the bytes
// the client fetched (nginx's log: the manifest, files, patches and package it served)
// and the median time from the update decision to the handoff, both ratios, and the
// time to apply the 40 MB binary's patch next to zstd's own command line applying it.
//
//   ota_patch_bench [--rtts 20,150] [--rates 0,100] [--runs 3] [--servers h1,h2]
//                   [--cases slight,rewritten,everything] [--old-host <ota_update_host>]
//
// --rates: the link's rate toward the client in Mbit/s, shared by all connections; 0 is
// loopback's own (no limit).
//
// --old-host names the update host of a build that knows no patches: it is run once per
// case on the manifest with patches, and must fetch whole files and hand off.
//
// Cases (an installation of a 40 MB program, 30 small files and 64 MB of libraries):
//   slight      the program and the 30 small files change slightly
//   rewritten   the same files change completely (the publisher keeps no patch)
//   everything  every file changes slightly (a whole-file client takes the full package)

#include "bench/support/BenchStats.h"
#include "bench/support/UpdateJournalSpan.h"
#include "tests/support/LatencyProxy.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "tests/update/UpdateScenario.h"
#include "update/ManifestPatches.h"
#include "update/PatchApply.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {

// Builds an installed and a published version of a made-up program in memory, publishes the pair
// through two scenarios that differ only in their patches, and times the real update client on
// both. main prepares each case first and keeps its two manifests with a placeholder address in
// them; measure then starts a proxy for one combination of server, rate and round trip, has
// serveFor sign the manifests again for that proxy's address, and lets runClient do the runs.
// Bytes come from the access log of an nginx shared by all cases, so the client runs must follow
// one another and never overlap. Failures and missed targets meet in one flag, which main prints
// at the end.
constexpr qint64 kProgramSize = 40 * 1024 * 1024;
constexpr int kSmallFiles = 30;
constexpr int kLibraries = 8;
constexpr qint64 kLibrarySize = 8 * 1024 * 1024;
// Stands in the published manifests until serveFor puts a proxy's address in its place. The
// .invalid domain is reserved and never resolves, so a manifest served without that step cannot
// reach a real host.
const QString kPlaceholder = QStringLiteral("http://placeholder.invalid");

// The number is padded to two digits: 3 gives resources/part03.dat.
QString smallName(int i) { return QStringLiteral("resources/part%1.dat").arg(i, 2, 10, QLatin1Char('0')); }
// makeRelease tells libraries from the other files by the lib/ prefix, so the two must change
// together.
QString libraryName(int i) { return QStringLiteral("lib/Qt6Module%1.dll").arg(i); }

// Something like a program: a vocabulary of byte strings with noise between them, so that
// compression and patches see what they see in real binaries.
QByteArray programLike(qint64 size, quint32 seed)
{
    // A fixed seed gives the same bytes on every run, so figures from two runs of the bench
    // describe the same files.
    QRandomGenerator generator(seed);
    QList<QByteArray> words;
    for (int i = 0; i < 4000; ++i) {
        // The upper bound is exclusive: words are 4 to 63 bytes long.
        QByteArray word(int(generator.bounded(4, 64)), Qt::Uninitialized);
        for (char &c : word)
            c = char(generator.generate());
        words << word;
    }
    QByteArray bytes;
    // The loop goes past size by at most 70 bytes (one byte short, then a 63-byte word and 8 bytes
    // of noise), so the 128 spare bytes avoid a reallocation.
    bytes.reserve(size + 128);
    while (bytes.size() < size) {
        // A round adds about 36 bytes on average: a word of 33.5 and, three times in ten, 8 bytes
        // of noise. Repeated words give a compressor something to find, and the noise limits how
        // long the matches get.
        bytes += words.at(int(generator.bounded(int(words.size()))));
        if (generator.bounded(10) < 3) {
            const quint64 noise = generator.generate64();
            bytes.append(reinterpret_cast<const char *>(&noise), 8);
        }
    }
    // Cuts the last word or noise so that the size is exact; the rewritten case relies on this to
    // keep each file's length.
    bytes.truncate(size);
    return bytes;
}

// A later build of the same: scattered small changes and a block moved in.
QByteArray changedSlightly(QByteArray bytes, quint32 seed)
{
    QRandomGenerator generator(seed);
    // One change per 20,000 bytes, but at least four: the 40 MB program gets 2097, while the
    // smallest file, 20,480 bytes, would get one and so gets four.
    const int changes = qMax(4, int(bytes.size() / 20000));
    for (int i = 0; i < changes; ++i) {
        // Keeps all eight bytes inside the content. For content of eight bytes or fewer the bound
        // becomes 1, the position is 0, and the inner loop's own check stops at the end; empty
        // content passes through unchanged.
        const int at = int(generator.bounded(qMax(1, int(bytes.size()) - 8)));
        for (int j = 0; j < 8 && at + j < bytes.size(); ++j)
            bytes[at + j] = char(generator.generate());
    }
    // The block is 4096 bytes, or an eighth of a smaller file: 2560 bytes for one of 20,480, which
    // grows to 23,040.
    QByteArray block(qMin<qsizetype>(4096, bytes.size() / 8), Qt::Uninitialized);
    for (char &c : block)
        c = char(generator.generate());
    // Everything after the first third moves by the block's length, so a patch must find matches
    // at shifted positions and not just compare byte by byte. The insertion comes after the
    // scattered changes, whose positions refer to the old length.
    bytes.insert(bytes.size() / 3, block);
    return bytes;
}

QString sha256(const QByteArray &bytes)
{
    // Lower-case hex, 64 characters. measureApply uses this form both in the patch's file name and
    // in the hashes it gives PatchApply.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Both maps go from a path relative to the installation to the file's content, and makeRelease
// gives them the same keys: no case adds or removes a file.
struct Release
{
    QMap<QString, QByteArray> installed;
    QMap<QString, QByteArray> published;
};

Release makeRelease(const QString &kind)
{
    Release release;
    // The seeds do not overlap: 1 for the program, 100 to 129 for the small files and 200 to 207
    // for the libraries. Each file therefore has its own vocabulary, and a patch gains nothing
    // from another file.
    release.installed.insert(UpdateScenario::programName(), programLike(kProgramSize, 1));
    for (int i = 0; i < kSmallFiles; ++i)
        release.installed.insert(smallName(i), programLike(20 * 1024 + i * 4096, 100 + i));
    for (int i = 0; i < kLibraries; ++i)
        release.installed.insert(libraryName(i), programLike(kLibrarySize, 200 + i));
    for (auto it = release.installed.cbegin(); it != release.installed.cend(); ++it) {
        // In the slight and rewritten cases a library matches no branch below and is published as
        // installed; only the everything case changes it. A kind that is none of the three leaves
        // all files as they were.
        const bool library = it.key().startsWith(QLatin1String("lib/"));
        QByteArray content = it.value();
        // The same seed serves all files; the positions still differ between files of different
        // length, because they are drawn from a range that depends on the size.
        if (kind == QLatin1String("slight") && !library)
            content = changedSlightly(content, 7);
        else if (kind == QLatin1String("rewritten") && !library)
            content = programLike(content.size(), qHash(it.key()) ^ 0x5a5a);
        else if (kind == QLatin1String("everything"))
            content = changedSlightly(content, 9);
        release.published.insert(it.key(), content);
    }
    return release;
}

// An empty failure marks a good run. ms and bytes are filled in only then; a failed run keeps -1
// and 0.
struct Run
{
    qint64 ms = -1;
    qint64 bytes = 0;
    QString failure;
};

class Bench
{
public:
    // Declared before the service, so it is destroyed after it and the folder outlives the service
    // working in it. The name contains spaces, and so does every path below it.
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/ota patch bench-XXXXXX")};
    VendorService service; // the manifest's signing and the scenarios' records
    int runs = 3;
    // Starts true and is only ever cleared, so one failure or missed target anywhere decides the
    // final line.
    bool targetsMet = true;
    QString oldHost;

    // Both publications of one case: with patches, and the whole-file reference.
    bool prepare(const QString &kind, UpdateScenario &patched, UpdateScenario &whole)
    {
        const Release release = makeRelease(kind);
        // measureApply builds this same path again to find the patch's base, so the folder name
        // must stay the same in both places.
        const QString earlier = patched.caseDir() + QStringLiteral("/earlier release");
        // Both scenarios install and publish identical bytes, so any difference measured later
        // comes from the patches. Only the patched one needs a copy of the earlier release on
        // disk, as the input of --previous.
        for (UpdateScenario *scenario : {&patched, &whole}) {
            scenario->setClientBaseUrl(kPlaceholder);
            if (!scenario->installHost(true))
                return false;
            for (auto it = release.installed.cbegin(); it != release.installed.cend(); ++it) {
                if (!scenario->install(it.key(), it.value()) || !scenario->publishFile(it.key(), release.published.value(it.key()))
                    || (scenario == &patched && !writeFile(earlier + QLatin1Char('/') + it.key(), it.value())))
                    return false;
            }
        }
        // Times the patched publication alone; writing the files is already done and the reference
        // publication follows after the print.
        QElapsedTimer timer;
        timer.start();
        if (!patched.publish(QStringLiteral("2.40"), {QStringLiteral("--previous"), earlier}))
            return false;
        std::printf("  %s: ota-publish with patches took %lld ms\n", qPrintable(kind), timer.elapsed());
        return whole.publish();
    }

    // The case's manifest for a client that reaches the server at base.
    bool serveFor(UpdateScenario &scenario, const QJsonObject &published, const QString &base)
    {
        // Replaces text in the serialized JSON, which catches the address wherever it stands; this
        // works because Qt writes slashes unescaped. The new object is signed afterwards, as a
        // signature made before would not match the changed text. published must still hold the
        // placeholder, which is why main reads the manifests once, before any are served.
        const QByteArray text = QJsonDocument(published).toJson().replace(kPlaceholder.toUtf8(), base.toUtf8());
        return scenario.serveSigned(QJsonDocument::fromJson(text).object());
    }

    Run runClient(UpdateScenario &scenario, const NginxServer &nginx, const QString &certificate)
    {
        Run result;
        TestHome home; // a fresh state file: the handoff records the version
        home.makeAppDataFolder();
        // The log keeps growing over all runs, so the lines present now are counted and skipped
        // later. If 500 lines are there before the run, its own requests start at index 500.
        const int logged = int(nginx.accessLog().size());
        QStringList options;
        if (!certificate.isEmpty())
            options << QStringLiteral("--trust-cert") << certificate;
        const UpdateScenario::Run run = scenario.run(options, {}, 180000);
        const auto span = updateJournalSpan(QStringLiteral("[ota] auto update to"),
                                            {QStringLiteral("[ota] handoff to"), QStringLiteral("[ota] FAILED")});
        // A run counts only if the process ended in time with exit code 0 and the updater was
        // recorded with exactly five arguments.
        const bool handedOff = run.finished && run.exitCode == 0 && scenario.updaterArguments().size() == 5;
        // Removed once it has been read, and before the failure return: a leftover record would
        // make a later run that never hands off look successful.
        QFile::remove(scenario.updaterRecordPath());
        if (!handedOff || !span) {
            const QStringList journal = UpdateScenario::journal();
            std::fprintf(stderr, "journal of the failed run:\n%s\n", qPrintable(journal.join(QLatin1Char('\n'))));
            // Prefers the text of the journal entry that closed the span; without a span, the last
            // journal line tells how far the client got.
            result.failure = span ? span->second : (journal.isEmpty() ? QStringLiteral("no journal") : journal.constLast());
            return result;
        }
        result.ms = span->first;
        // What nginx sent in full: the sizes of the files it served with 200.
        const QStringList lines = nginx.accessLog().mid(logged);
        // A line starts with the path and the status. The server's root is this bench's root, so
        // the two joined name the file on disk, and its size is added. Headers are not counted,
        // and answers with another status add nothing.
        for (const QString &line : lines) {
            const QStringList fields = line.split(QLatin1Char(' '));
            if (fields.size() >= 2 && fields.at(1) == QLatin1String("200"))
                result.bytes += QFileInfo(root.path() + fields.at(0)).size();
        }
        return result;
    }

    void measure(const QString &kind, UpdateScenario &patched, UpdateScenario &whole, const QJsonObject &patchedManifest,
                 const QJsonObject &wholeManifest, const QString &serverName, const NginxServer &nginx, int rttMs,
                 int mbit)
    {
        // Lives for this one combination and ends with the call, so both scenarios need the new
        // address and freshly signed manifests each time.
        LatencyProxy proxy;
        const QString link = QStringLiteral("%1/%2").arg(serverName, mbit > 0 ? QString::number(mbit) : QStringLiteral("-"));
        if (!proxy.start(quint16(QUrl(nginx.baseUrl()).port()), rttMs, 1800, mbit)) {
            std::printf("%-10s %-7s %4d  proxy did not start\n", qPrintable(kind), qPrintable(link), rttMs);
            targetsMet = false;
            return;
        }
        const QString base = proxy.baseUrlFor(nginx.baseUrl());
        patched.setClientBaseUrl(base);
        whole.setClientBaseUrl(base);
        // Only h2 runs over TLS; for h1 the empty name makes runClient leave out --trust-cert.
        const QString certificate = serverName == QLatin1String("h2") ? nginx.certificateFile() : QString();
        if (!serveFor(patched, patchedManifest, base) || !serveFor(whole, wholeManifest, base)) {
            std::printf("%-10s %-7s %4d  manifest not signed\n", qPrintable(kind), qPrintable(link), rttMs);
            targetsMet = false;
            return;
        }
        QList<qint64> patchedMs, wholeMs;
        qint64 patchedBytes = 0, wholeBytes = 0;
        QString failure;
        // Taken in turns, so that a change in the machine's load hits both alike.
        for (int i = 0; i < runs && failure.isEmpty(); ++i) {
            const Run p = runClient(patched, nginx, certificate);
            const Run w = runClient(whole, nginx, certificate);
            // A failure of the patched run is reported first. The loop then ends, and the -1 times
            // just added never reach a median because the function returns below.
            failure = !p.failure.isEmpty() ? QStringLiteral("patched: ") + p.failure
                                           : (!w.failure.isEmpty() ? QStringLiteral("whole: ") + w.failure : QString());
            patchedMs << p.ms;
            wholeMs << w.ms;
            // Bytes are kept from the last round, while times go through a median.
            patchedBytes = p.bytes;
            wholeBytes = w.bytes;
        }
        if (!failure.isEmpty()) {
            std::printf("%-10s %-7s %4d  FAILED %s\n", qPrintable(kind), qPrintable(link), rttMs, qPrintable(failure));
            targetsMet = false;
            return;
        }
        QString old;
        if (!oldHost.isEmpty()) {
            // A client that knows no patches, on the manifest that has them.
            Run run;
            // The other host takes the place of the current one in the patched scenario and runs
            // once for each server, rate and round trip. Its figures are only printed; just a
            // failure counts against the targets.
            if (patched.installHost(true, oldHost))
                run = runClient(patched, nginx, certificate);
            else
                run.failure = QStringLiteral("not installed");
            old = run.failure.isEmpty() ? QStringLiteral("%1 B %2 ms").arg(run.bytes).arg(run.ms)
                                        : QStringLiteral("FAILED ") + run.failure;
            if (!run.failure.isEmpty())
                targetsMet = false;
            // Puts the current host back, because the next combination uses the same scenario
            // again.
            patched.installHost(true);
        }
        // The lower bound of 1 avoids a division by zero. With 3 MB against 60 MB the ratio is
        // 0.05, within the 0.10 allowed for the slight case; for time, 1040 ms against 1000 ms
        // passes and 1060 ms does not.
        const double bytesRatio = double(patchedBytes) / double(qMax<qint64>(1, wholeBytes));
        const double timeRatio = double(median(patchedMs)) / double(qMax<qint64>(1, median(wholeMs)));
        std::printf("%-10s %-7s %4d  %12lld %12lld %7.3f  %8lld %8lld %6.2f  %s\n", qPrintable(kind), qPrintable(link),
                    rttMs, patchedBytes, wholeBytes, bytesRatio, median(patchedMs), median(wholeMs), timeRatio,
                    qPrintable(old));
        // Shows each row as soon as it is measured, even when the output goes to a file or a pipe.
        std::fflush(stdout);
        if (kind == QLatin1String("slight") && bytesRatio > 0.10)
            targetsMet = false;
        // Within the runs' spread: the rewritten case does the very same work both ways.
        if (timeRatio > 1.05)
            targetsMet = false;
    }

    // The program's patch applied by the client's own code, and by zstd's command line.
    void measureApply(UpdateScenario &patched)
    {
        const QString program = UpdateScenario::programName();
        const QString basePath = patched.caseDir() + QStringLiteral("/earlier release/") + program;
        const QByteArray target = readFile(patched.newDir() + QLatin1Char('/') + program);
        // The patch is found by the hashes of its base and its target, so both files must be byte
        // for byte the ones that were published.
        const QString patchFile = patched.outDir() + QStringLiteral("/patches/")
                                  + ManifestPatches::patchFileName(sha256(readFile(basePath)), sha256(target));
        PatchApply::Settings settings;
        settings.basePath = basePath;
        settings.baseSha256 = sha256(readFile(basePath));
        // Read before the clock starts, so the client's time does not include loading the patch
        // from disk, while the command line's time does.
        settings.patch = readFile(patchFile);
        settings.destination = root.filePath(QStringLiteral("applied.bin"));
        settings.targetSize = target.size();
        settings.targetSha256 = sha256(target);
        QList<qint64> ours, cli;
        for (int i = 0; i < runs; ++i) {
            PatchApply apply(settings);
            QSignalSpy done(&apply, &Job::done);
            QElapsedTimer timer;
            timer.start();
            apply.start();
            // The job may already finish inside start(). Its signal would then have been sent, and
            // waiting for another would last the full two minutes.
            if (!apply.isFinished())
                done.wait(120000);
            // A failed run is entered as -1, and a negative median misses the target below.
            ours << (apply.result().succeeded() ? timer.elapsed() : -1);
            QProcess zstd;
            timer.restart();
            // --long=27 allows a window of 128 MB, more than the 40 MB base. -f lets each round
            // overwrite the output of the one before. The time includes starting the process.
            zstd.start(QStringLiteral("zstd"), {QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("-f"),
                                                QStringLiteral("--long=27"), QStringLiteral("--patch-from=") + basePath,
                                                patchFile, QStringLiteral("-o"), root.filePath(QStringLiteral("cli.bin"))});
            cli << (zstd.waitForFinished(120000) && zstd.exitCode() == 0 ? timer.elapsed() : -1);
        }
        // Scales the time to 10 MB of output: 400 ms for the program of about 40 MB gives 100 ms,
        // so the limit of 2000 corresponds to about 8 seconds.
        const double perTen = double(median(ours)) * 10.0 * 1048576.0 / double(target.size());
        std::printf("apply the program's patch (%lld B into %lld B): client %lld ms (%.0f ms per 10 MB), "
                    "zstd -d --patch-from %lld ms, ratio %.2f\n",
                    qint64(settings.patch.size()), qint64(target.size()), median(ours), perTen, median(cli),
                    double(median(ours)) / double(qMax<qint64>(1, median(cli))));
        if (median(ours) < 0 || perTen > 2000)
            targetsMet = false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    Bench bench;
    QList<int> rtts{20, 150};
    QList<int> rates{0, 100};
    QStringList caseNames{QStringLiteral("slight"), QStringLiteral("rewritten"), QStringLiteral("everything")};
    QStringList servers{QStringLiteral("h1"), QStringLiteral("h2")};
    const QStringList arguments = QCoreApplication::arguments();
    // Options come in pairs of name and value. A last name without a value is ignored, and an
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (name == QLatin1String("--old-host")) {
            bench.oldHost = value;
        } else if (name == QLatin1String("--runs")) {
            // Text that is not a number converts to 0 and becomes 1, so the medians have at least
            // one value.
            bench.runs = qMax(1, value.toInt());
        } else if (name == QLatin1String("--servers")) {
            servers = value.split(QLatin1Char(','));
        } else if (name == QLatin1String("--cases")) {
            caseNames = value.split(QLatin1Char(','));
        } else if (name == QLatin1String("--rates")) {
            // A given list replaces the default instead of adding to it.
            rates.clear();
            for (const QString &rate : value.split(QLatin1Char(',')))
                rates << rate.toInt();
        } else if (name == QLatin1String("--rtts")) {
            rtts.clear();
            for (const QString &rtt : value.split(QLatin1Char(',')))
                rtts << rtt.toInt();
        }
    }
    if (NginxServer::program().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("zstd")).isEmpty()) {
        std::fprintf(stderr, "nginx (nginx-light) and zstd are needed\n");
        return 1;
    }
    if (!bench.root.isValid() || !bench.service.start(bench.root.path())) {
        std::fprintf(stderr, "cannot start the local vendor service\n");
        return 1;
    }
    QList<std::pair<QString, NginxServer *>> nginx;
    for (const QString &name : std::as_const(servers)) {
        auto *server = new NginxServer;
        NginxServer::Options options;
        // Any name other than h2 gets plain HTTP/1; measure compares with the same string to
        // decide about the certificate.
        options.protocol = name == QLatin1String("h2") ? NginxServer::Protocol::Https2 : NginxServer::Protocol::Http1;
        options.root = bench.root.path();
        options.maxSeconds = 3600;
        if (!server->start(options)) {
            std::fprintf(stderr, "cannot start nginx (%s)\n", qPrintable(name));
            return 1;
        }
        nginx << std::pair{name, server};
    }

    std::printf("release: a %lld MB program, %d small files, %d libraries of %lld MB; published with patches from the "
                "installed release and without (whole files), served by nginx (h1 = HTTP/1.1, h2 = HTTPS with "
                "HTTP/2) through a latency proxy; median of %d runs, taken in turns\n",
                kProgramSize / 1048576, kSmallFiles, kLibraries, kLibrarySize / 1048576, bench.runs);
    int cases = 0;
    const QStringList &kinds = caseNames;
    QList<std::pair<QString, std::pair<UpdateScenario *, UpdateScenario *>>> prepared;
    for (const QString &kind : kinds) {
        // Each kind takes two numbers: slight gets case1 with patches and case2 without, rewritten
        // case3 and case4. All cases are set up before the first measurement, so no publishing
        // runs beside a timed client.
        auto *patched = new UpdateScenario(bench.service, bench.root.path(), QStringLiteral("case%1").arg(++cases));
        auto *whole = new UpdateScenario(bench.service, bench.root.path(), QStringLiteral("case%1").arg(++cases));
        if (!bench.prepare(kind, *patched, *whole)) {
            std::fprintf(stderr, "set-up of %s failed\n", qPrintable(kind));
            return 1;
        }
        prepared << std::pair{kind, std::pair{patched, whole}};
    }
    std::printf("link = server/Mbit/s toward the client (- = no limit)\n");
    std::printf("%-10s %-7s %4s  %12s %12s %7s  %8s %8s %6s  %s\n", "case", "link", "RTT", "patch B", "whole B", "ratio",
                "patch ms", "whole ms", "ratio", bench.oldHost.isEmpty() ? "" : "old client on the patched manifest");
    for (const auto &[kind, scenarios] : std::as_const(prepared)) {
        // Taken before the first measure call, while the manifests still hold the placeholder.
        const QJsonObject patchedManifest = scenarios.first->manifest();
        const QJsonObject wholeManifest = scenarios.second->manifest();
        // With the defaults this gives 3 cases x 2 rates x 2 round trips x 2 servers = 24 rows,
        // and with 3 rounds of two runs each, 144 client runs.
        for (int rate : std::as_const(rates)) {
            for (int rtt : std::as_const(rtts)) {
                for (const auto &[name, server] : std::as_const(nginx))
                    bench.measure(kind, *scenarios.first, *scenarios.second, patchedManifest, wholeManifest, name, *server,
                                  rtt, rate);
            }
        }
    }
    // Takes the first case, by default slight, where the program has a patch to apply. The list is
    // not empty here: splitting a string yields at least one name, and a case that cannot be set
    // up ends the program earlier.
    bench.measureApply(*prepared.first().second.first);
    std::printf("targets (slight: bytes <= 10 %% of whole files; every case no slower than whole files, within 5 %%; "
                "apply <= 2000 ms per 10 MB): %s\n",
                bench.targetsMet ? "met" : "NOT met");
    // The scenarios were built on bench.service and the bench's folder, so they go before bench
    // does at the end of main.
    for (const auto &entry : std::as_const(prepared)) {
        delete entry.second.first;
        delete entry.second.second;
    }
    for (const auto &entry : std::as_const(nginx))
        delete entry.second;
    // Missed targets show only in the printed line; the exit code stays 0.
    return 0;
}
