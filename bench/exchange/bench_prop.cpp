// Reads a 64 MiB file through the real web channel with propReadChunk and writes it
// back with propAppendSave, for three chunk sizes, next to the channel's raw rate for
// strings of the same size measured in the same run (a do-nothing method handing back
// a base64 string of the chunk's length, and one taking it). Peak resident memory of the
// shell process and of the page's renderer is printed after each chunk size.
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
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWidget>

#include <cstdio>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

// Each chunk size used below divides this evenly. The passes take their count by integer division,
// so a size that left a remainder would lose its tail from the copy, and the digests would differ.
// The shift is done on a qint64 because the constant is one.
constexpr qint64 kFileSize = qint64(64) << 20;
constexpr int kMiB = 1 << 20;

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

// One pass over the file. The file pair reads chunk i and appends it to a save; the
// reference pair fetches a base64 string of the same size from the do-nothing object
// and hands it straight back. Both pairs thus carry the same strings both ways; every
// call is awaited, and the pairs take turns going first, so that neither always runs
// in the other's garbage. One expression, as the page probe evaluates it.
const char kPassScript[] = R"JS((
window.benchPass = async function (openId, chunkSize, count, name) {
  const call = (object, method, ...args) => new Promise(r => object[method](...args, r));
  const saveId = await call(shellBridge, 'propBeginSave', openId, name);
  if (!saveId) return { error: 'propBeginSave gave no job' };
  const times = { read: 0, write: 0, give: 0, take: 0 };
  const timed = async (key, invoke) => {
    const start = performance.now();
    const result = await invoke();
    times[key] += performance.now() - start;
    return result;
  };
  const filePair = async (i) => {
    const chunk = await timed('read', () => call(shellBridge, 'propReadChunk', openId, i, chunkSize));
    const ok = await timed('write', () => call(shellBridge, 'propAppendSave', saveId, chunk));
    return ok ? chunk.length : -1;
  };
  const referencePair = async (i) => {
    const back = await timed('give', () => call(benchSink, 'give', i));
    const ok = await timed('take', () => call(benchSink, 'take', back));
    return ok ? back.length : -1;
  };
  for (let i = 0; i < count; ++i) {
    let fileLength, referenceLength;
    if (i % 2) { referenceLength = await referencePair(i); fileLength = await filePair(i); }
    else { fileLength = await filePair(i); referenceLength = await referencePair(i); }
    if (fileLength < 0 || referenceLength !== fileLength) {
      await call(shellBridge, 'propCleanup', saveId);
      return { error: 'chunk ' + i + (fileLength < 0 ? ': propAppendSave failed' : ': reference of another size') };
    }
  }
  times.path = await call(shellBridge, 'propFinishSave', saveId);
  return times;
}, true))JS";

} // namespace

int main(int argc, char **argv)
{
    // Headless, as the tests run; Chromium refuses its sandbox as root.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A value already set by the caller is kept, here as for the platform above.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Both variables have to be set by now: Qt picks its platform plugin while this object is
    // constructed.
    QApplication app(argc, argv);
    setOrvexAppNames();
    TestHome home;
    home.makeAppDataFolder();

    QTemporaryDir site;
    QDir().mkpath(site.path() + QStringLiteral("/client"));
    {
        // The block's end destroys the QFile, which flushes and closes it, so the page is complete
        // on disk before the service starts on the folder.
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

    // The bridge is the window's child and is deleted with it. Locals go in reverse order, so the
    // fixture is destroyed first, then the sink, then the window with the bridge.
    QWidget window;
    auto *bridge = new ShellBridge(&window);
    attachBridgeWindow(bridge, &window);
    ChannelSink sink;
    BridgeFixture fixture(bridge);
    // Registered before the page connects, because a web channel client learns the published
    // objects when it initialises and would not see one added later.
    fixture.page()->webChannel()->registerObject(QStringLiteral("benchSink"), &sink);
    bridge->setWebUiUrl(pageUrl.toString());
    // The bridge outlives the fixture, so the page is held through a QPointer: once the page is
    // deleted the source answers with an empty URL instead of using a dangling pointer.
    bridge->setPageUrlSource([page = QPointer<QWebEnginePage>(fixture.page())] { return page ? page->url() : QUrl(); });
    // The three steps depend on each other and stop at the first failure: load the page, publish
    // both channel objects as globals, then define benchPass, which uses those globals. The script
    // ends in a comma expression yielding true, since the function itself is no usable result for
    // toBool.
    if (!PageProbe::load(fixture.page(), pageUrl)
        || !fixture
                .eval(QStringLiteral("new Promise(r => new QWebChannel(qt.webChannelTransport, ch => {"
                                     " window.shellBridge = ch.objects.shellBridge;"
                                     " window.benchSink = ch.objects.benchSink; r(true); }))"))
                .toBool()
        || !fixture.eval(QString::fromLatin1(kPassScript)).toBool()) {
        std::fprintf(stderr, "the page did not connect to the channel\n");
        return 1;
    }

    const QString source = home.path() + QStringLiteral("/bench-source.bin");
    if (!writeRandomFile(source, kFileSize))
        return 1;
    // Taken once, before any pass, as the reference for all the copies.
    const QByteArray sourceDigest = digestOf(source);
    FileDialogAnswer answer(source);
    // The job id is the part of the reply before the first bar. An empty reply yields an empty id
    // and ends the run.
    const QString openId = fixture.call(QStringLiteral("propPickOpen")).toString().section(QLatin1Char('|'), 0, 0);
    if (openId.isEmpty()) {
        std::fprintf(stderr, "propPickOpen gave no job\n");
        return 1;
    }
    // Asked for after the load, when the page has a renderer process to name.
    const QString renderer = QStringLiteral("/proc/%1/status").arg(fixture.page()->renderProcessPid());
    const QString self = QStringLiteral("/proc/self/status");

    // Resident memory sampled while a pass runs, to show whether it follows the data.
    std::vector<std::pair<qint64, qint64>> samples;
    // Fires only while the event loop runs, which is during the wait for a pass; the hashing
    // between passes blocks the loop and adds no samples.
    QTimer sampler;
    sampler.setInterval(20);
    QObject::connect(&sampler, &QTimer::timeout, &sampler,
                     [&] { samples.emplace_back(memoryOf(self).nowKiB, memoryOf(renderer).nowKiB); });
    // The sink's reply must have exactly the length of a file chunk in base64, or the page ends
    // the pass with an error: 262144 bytes give 87382 groups of four, 349528 characters. Samples
    // are cleared so that they belong to this pass alone.
    const auto pass = [&](int chunkSize, int count) {
        sink.setReply(QString::fromLatin1(randomBytes(chunkSize).toBase64()));
        samples.clear();
        return fixture
            .eval(QStringLiteral("benchPass('%1', %2, %3, 'bench-copy.bin')").arg(openId).arg(chunkSize).arg(count),
                  600000)
            .toMap();
    };

    // Warm-up: a few chunks, so that the first measured pass starts in a steady state.
    pass(kMiB, 8);
    // Read after the warm-up, so that the peaks at the end can be compared with a level that
    // already includes start-up and the first chunks.
    const Memory shellBefore = memoryOf(self);
    const Memory rendererBefore = memoryOf(renderer);

    std::printf("Local file exchange through the web channel: %lld MiB file, every call awaited\n",
                static_cast<long long>(kFileSize >> 20));
    std::printf("MB/s = 10^6 file bytes per second; the reference sends strings of the same size to a\n"
                "do-nothing method (take) and fetches one of the same size back (give), in the same pass.\n\n");
    std::printf("%-8s %10s %10s %6s  %10s %10s %6s  %5s  %14s %14s\n", "chunk", "read", "raw give", "ratio",
                "write", "raw take", "ratio", "copy", "peak RSS shell", "peak renderer");

    // Collected here and printed after the loop, to keep the main table unbroken.
    QStringList during;
    bool targetMet = true;
    sampler.start();
    for (const int chunkSize : {256 * 1024, kMiB, 4 * kMiB}) {
        // 256, 64 and 16 chunks for the three sizes.
        const int count = int(kFileSize / chunkSize);
        const QVariantMap times = pass(chunkSize, count);
        // An empty map means the evaluation returned no object at all; the printed reason is then
        // blank.
        if (times.contains(QStringLiteral("error")) || times.isEmpty()) {
            std::fprintf(stderr, "pass failed: %s\n", qPrintable(times.value(QStringLiteral("error")).toString()));
            return 1;
        }
        // The page's sums are milliseconds spent awaiting calls. All four rates divide the file's
        // bytes, not the longer base64 text, so they compare directly: 1000 ms of reading is about
        // 67.1 MB/s.
        const double read = megabytesPerSecond(kFileSize, times.value(QStringLiteral("read")).toDouble());
        const double give = megabytesPerSecond(kFileSize, times.value(QStringLiteral("give")).toDouble());
        const double write = megabytesPerSecond(kFileSize, times.value(QStringLiteral("write")).toDouble());
        const double take = megabytesPerSecond(kFileSize, times.value(QStringLiteral("take")).toDouble());
        // The path comes from propFinishSave, so the finished file on disk is compared, outside
        // the timed calls.
        const bool same = digestOf(times.value(QStringLiteral("path")).toString()) == sourceDigest;
        const Memory shell = memoryOf(self);
        const Memory page = memoryOf(renderer);
        // Only this size's rates are held against the target: with a raw give of 100 MB/s, read
        // has to reach 80.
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
            // Counting from size minus one keeps the last index in range: 101 samples give 25, 50,
            // 75 and 100, and a single sample is shown four times. Without samples the loop is
            // skipped and the line stays empty.
            const auto &sample = samples[(samples.size() - 1) * quarter / 4];
            shellLine += QStringLiteral(" %1").arg(sample.first / 1024.0, 6, 'f', 1);
            pageLine += QStringLiteral(" %1").arg(sample.second / 1024.0, 6, 'f', 1);
        }
        during << QStringLiteral("%1  shell%2   renderer%3").arg(label, -8).arg(shellLine, pageLine);
    }
    sampler.stop();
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
    // The opened job served the warm-up and every pass, so it is released only here; the script
    // ends each save itself.
    fixture.call(QStringLiteral("propCleanup"), {openId});
    return 0;
}
