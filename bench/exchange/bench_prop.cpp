// Reads a 64 MiB file through the real web channel with propReadChunk and writes it
// back with propAppendSave, for three chunk sizes, next to the channel's raw rate for
// strings of the same size measured in the same run: a minimal page of its own whose
// channel publishes one do-nothing object (handing back a base64 string of the chunk's
// length, and taking one). Each pass runs in the page under a plain event loop that
// the page ends by itself; nothing polls it. Peak resident memory of the shell process
// and of the bridge page's renderer is printed after each chunk size.
#include "bench/support/BenchFiles.h"
#include "bench/support/BenchStats.h"
#include "bench/support/ProcStatus.h"
#include "bench/exchange/ChannelSink.h"
#include "bridge/ShellBridge.h"
#include "tests/exchange/FileDialogAnswer.h"
#include "tests/support/BridgeFixture.h"
#include "tests/support/PageProbe.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "web/BridgeWindow.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>
#include <QWebEnginePage>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

constexpr qint64 kFileSize = qint64(64) << 20;
constexpr int kMiB = 1 << 20;
constexpr int kRounds = 3;

// One reading of a process's status file, in KiB. A pass is judged by both values, since the peak
// alone can't show whether memory was given back.
struct Memory
{
    // The kernel's high-water mark for the process's life: it doesn't drop between passes, so the
    // figure printed for a later chunk size includes what earlier passes, start-up and warm-up
    // reached.
    qint64 peakKiB = 0;
    qint64 nowKiB = 0;
};

Memory memoryOf(const QString &statusFile)
{
    return {procStatusKiB(statusFile, "VmHWM:"), procStatusKiB(statusFile, "VmRSS:")};
}

// Hashes by streaming from the device, so checking a 64 MiB copy doesn't load it whole into the
// shell whose memory is being measured. A file that can't be opened or read gives an empty digest,
// which can't equal a real 32-byte one.
QByteArray digestOf(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

// One pass over the file: chunk i is read and appended to a save, every call awaited.
// One expression, as the page probe evaluates it.
const char kFilePassScript[] = R"JS((
window.benchPass = async function (openId, chunkSize, count, name) {
  const call = (method, ...args) => new Promise(r => shellBridge[method](...args, r));
  const saveId = await call('propBeginSave', openId, name);
  if (!saveId) return { error: 'propBeginSave gave no job' };
  const times = { in: 0, out: 0 };
  for (let i = 0; i < count; ++i) {
    let start = performance.now();
    const chunk = await call('propReadChunk', openId, i, chunkSize);
    times.in += performance.now() - start;
    start = performance.now();
    const ok = await call('propAppendSave', saveId, chunk);
    times.out += performance.now() - start;
    if (!ok || chunk.length === 0) {
      await call('propCleanup', saveId);
      return { error: 'chunk ' + i + ': ' + (ok ? 'nothing read' : 'propAppendSave failed') };
    }
  }
  times.path = await call('propFinishSave', saveId);
  return times;
}, true))JS";

// The raw reference, on the minimal page: the same number of strings of the same size
// fetched from the do-nothing object and handed straight back, every call awaited.
const char kRawPassScript[] = R"JS((
window.benchPass = async function (openId, chunkSize, count) {
  const call = (method, ...args) => new Promise(r => shellBridge[method](...args, r));
  const times = { in: 0, out: 0 };
  for (let i = 0; i < count; ++i) {
    let start = performance.now();
    const chunk = await call('give', i);
    times.in += performance.now() - start;
    start = performance.now();
    const ok = await call('take', chunk);
    times.out += performance.now() - start;
    if (!ok) return { error: 'chunk ' + i + ': take failed' };
  }
  return times;
}, true))JS";

// Runs benchPass in the page under a plain event loop: the page puts its answer into
// its title, which ends the loop; nothing polls it and nothing sleeps.
QVariantMap runPass(QWebEnginePage *page, const QString &openId, int chunkSize, int count)
{
    static int serial = 0;
    const QString mark = QStringLiteral("bench-%1:").arg(++serial);
    QVariantMap result{{QStringLiteral("error"), QStringLiteral("no answer within 10 minutes")}};
    QEventLoop loop;
    QObject::connect(page, &QWebEnginePage::titleChanged, &loop, [&](const QString &title) {
        if (!title.startsWith(mark))
            return;
        result = QJsonDocument::fromJson(title.mid(mark.size()).toUtf8()).object().toVariantMap();
        loop.quit();
    });
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    page->runJavaScript(QStringLiteral("benchPass('%1', %2, %3, 'bench-copy.bin')"
                                       ".then(r => r, e => ({error: String(e)}))"
                                       ".then(r => { document.title = '%4' + JSON.stringify(r); })")
                            .arg(openId)
                            .arg(chunkSize)
                            .arg(count)
                            .arg(mark));
    loop.exec();
    return result;
}

// Connects a loaded page to its channel as the web UI does, and defines its pass.
bool preparePage(BridgeFixture &fixture, const QUrl &url, const char *passScript)
{
    return fixture.open(url) && fixture.eval(QString::fromLatin1(passScript)).toBool();
}

} // namespace

int main(int argc, char **argv)
{
    // Headless, as the tests run; Chromium refuses its sandbox as root.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    setOrvexAppNames();
    TestHome home;
    home.makeAppDataFolder();

    QTemporaryDir site;
    QDir().mkpath(site.path() + QStringLiteral("/client"));
    {
        QFile page(site.path() + QStringLiteral("/client/bench.html"));
        if (!page.open(QIODevice::WriteOnly) || page.write("<!DOCTYPE html><title>bench</title>") <= 0)
            return 1;
    }
    VendorService service;
    if (!service.start(site.path())) {
        std::fprintf(stderr, "the local vendor service did not start\n");
        return 1;
    }
    const QUrl pageUrl = service.url(QStringLiteral("/client/bench.html"));

    QWidget window;
    auto *bridge = new ShellBridge(&window);
    attachBridgeWindow(bridge, &window);
    BridgeFixture fixture(bridge);
    bridge->setWebUiUrl(pageUrl.toString());
    bridge->setPageUrlSource([page = QPointer<QWebEnginePage>(fixture.page())] { return page ? page->url() : QUrl(); });
    // The reference: a page of its own, on a profile of its own, whose channel holds
    // nothing but the do-nothing object.
    ChannelSink sink;
    BridgeFixture raw(&sink);
    if (!preparePage(fixture, pageUrl, kFilePassScript) || !preparePage(raw, pageUrl, kRawPassScript)) {
        std::fprintf(stderr, "the pages did not connect to their channels\n");
        return 1;
    }

    const QString source = home.path() + QStringLiteral("/bench-source.bin");
    if (!writeRandomFile(source, kFileSize))
        return 1;
    const QByteArray sourceDigest = digestOf(source);
    FileDialogAnswer answer(source);
    const QString openId = fixture.call(QStringLiteral("propPickOpen")).toString().section(QLatin1Char('|'), 0, 0);
    if (openId.isEmpty()) {
        std::fprintf(stderr, "propPickOpen gave no job\n");
        return 1;
    }
    const QString renderer = QStringLiteral("/proc/%1/status").arg(fixture.page()->renderProcessPid());
    const QString self = QStringLiteral("/proc/self/status");

    // Resident memory sampled while a pass runs, to show whether it follows the data.
    std::vector<std::pair<qint64, qint64>> samples;
    QTimer sampler;
    sampler.setInterval(20);
    QObject::connect(&sampler, &QTimer::timeout, &sampler,
                     [&] { samples.emplace_back(memoryOf(self).nowKiB, memoryOf(renderer).nowKiB); });
    const auto filePass = [&](int chunkSize, int count) {
        samples.clear();
        sampler.start();
        const QVariantMap times = runPass(fixture.page(), openId, chunkSize, count);
        sampler.stop();
        return times;
    };
    const auto rawPass = [&](int chunkSize, int count) {
        sink.setReply(QString::fromLatin1(randomBytes(chunkSize).toBase64()));
        return runPass(raw.page(), QString(), chunkSize, count);
    };

    // Warm-up: a few chunks each, so that the first measured pass starts in a steady state.
    filePass(kMiB, 8);
    rawPass(kMiB, 8);
    const Memory shellBefore = memoryOf(self);
    const Memory rendererBefore = memoryOf(renderer);

    std::printf("Local file exchange through the web channel: %lld MiB file, every call awaited, the best of %d "
                "passes\n",
                static_cast<long long>(kFileSize >> 20), kRounds);
    std::printf("MB/s = 10^6 file bytes per second; the raw reference, on a minimal page with one do-nothing\n"
                "object, fetches strings of the same size (give) and hands them back (take); the two pages take\n"
                "turns, pass by pass, under a plain event loop.\n\n");
    std::printf("%-8s %10s %10s %6s  %10s %10s %6s  %5s  %14s %14s\n", "chunk", "read", "raw give", "ratio",
                "write", "raw take", "ratio", "copy", "peak RSS shell", "peak renderer");

    QStringList during;
    bool targetMet = true;
    for (const int chunkSize : {256 * 1024, kMiB, 4 * kMiB}) {
        const int count = int(kFileSize / chunkSize);
        // The best of a few passes each, taking turns, so that neither side always runs
        // in the other's garbage or meets a busy moment of the machine alone.
        double read = 0, give = 0, write = 0, take = 0;
        bool same = true;
        for (int round = 0; round < kRounds; ++round) {
            const QVariantMap file = filePass(chunkSize, count);
            const QVariantMap reference = rawPass(chunkSize, count);
            for (const QVariantMap &times : {file, reference}) {
                if (times.contains(QStringLiteral("error")) || times.isEmpty()) {
                    std::fprintf(stderr, "pass failed: %s\n", qPrintable(times.value(QStringLiteral("error")).toString()));
                    return 1;
                }
            }
            read = std::max(read, megabytesPerSecond(kFileSize, file.value(QStringLiteral("in")).toDouble()));
            write = std::max(write, megabytesPerSecond(kFileSize, file.value(QStringLiteral("out")).toDouble()));
            give = std::max(give, megabytesPerSecond(kFileSize, reference.value(QStringLiteral("in")).toDouble()));
            take = std::max(take, megabytesPerSecond(kFileSize, reference.value(QStringLiteral("out")).toDouble()));
            // Every copy is checked, and goes: the passes would fill the disk.
            const QString copy = file.value(QStringLiteral("path")).toString();
            same = same && digestOf(copy) == sourceDigest;
            QFile::remove(copy);
        }
        const Memory shell = memoryOf(self);
        const Memory page = memoryOf(renderer);
        if (chunkSize == kMiB)
            targetMet = read >= 0.8 * give && write >= 0.8 * take;
        const QString label = chunkSize >= kMiB ? QStringLiteral("%1 MiB").arg(chunkSize / kMiB)
                                                : QStringLiteral("%1 KiB").arg(chunkSize / 1024);
        std::printf("%-8s %10.1f %10.1f %6.2f  %10.1f %10.1f %6.2f  %5s  %10.1f MiB %10.1f MiB\n", qPrintable(label),
                    read, give, read / give, write, take, write / take, same ? "same" : "DIFF",
                    shell.peakKiB / 1024.0, page.peakKiB / 1024.0);
        if (!same)
            targetMet = false;
        QString shellLine, pageLine;
        for (int quarter = 1; quarter <= 4 && !samples.empty(); ++quarter) {
            const auto &sample = samples[(samples.size() - 1) * quarter / 4];
            shellLine += QStringLiteral(" %1").arg(sample.first / 1024.0, 6, 'f', 1);
            pageLine += QStringLiteral(" %1").arg(sample.second / 1024.0, 6, 'f', 1);
        }
        during << QStringLiteral("%1  shell%2   renderer%3").arg(label, -8).arg(shellLine, pageLine);
    }
    std::printf("\nResident memory during each pass, MiB, at 1/4, 1/2, 3/4 and the end of the pass:\n");
    for (const QString &line : during)
        std::printf("%s\n", qPrintable(line));

    const Memory shellAfter = memoryOf(self);
    const Memory rendererAfter = memoryOf(renderer);
    std::printf("\nPeak RSS before the measured passes: shell %.1f MiB, renderer %.1f MiB; after: shell %.1f MiB, "
                "renderer %.1f MiB (now %.1f / %.1f MiB)\n",
                shellBefore.peakKiB / 1024.0, rendererBefore.peakKiB / 1024.0, shellAfter.peakKiB / 1024.0,
                rendererAfter.peakKiB / 1024.0, shellAfter.nowKiB / 1024.0, rendererAfter.nowKiB / 1024.0);
    std::printf("Target (read and write at least 0.80 of the raw rate at 1 MiB chunks, copy identical): %s\n",
                targetMet ? "met" : "NOT met");
    fixture.call(QStringLiteral("propCleanup"), {openId});
    return 0;
}
