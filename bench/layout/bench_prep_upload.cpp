// Upload speed of a layout document through the real web channel: 64 MiB sent with
// prepAppend in chunks of 256 KiB, 1 MiB and 4 MiB, against the raw channel rate
// measured in the same run with a do-nothing method receiving the same strings.
// Also samples this process's resident memory during each upload, to show that the
// document is never held whole.
//
// Run: QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 bench/layout/bench_prep_upload
// (the sandbox variable only when running as root).

#include "bench/support/ProcStatus.h"
#include "bench/layout/UploadSink.h"
#include "bridge/ShellBridge.h"
#include "layout/LayoutJobs.h"
#include "tests/support/BridgeFixture.h"
#include "tests/support/PageProbe.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "web/BridgeWindow.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWidget>

#include <algorithm>
#include <cstdio>

namespace {

constexpr qint64 kDocumentBytes = 64LL * 1024 * 1024;
constexpr int kRounds = 3;
const QString kSelfStatus = QStringLiteral("/proc/self/status");

// Samples VmRSS while an upload runs; the GUI thread serves the channel between
// calls, so the timer fires throughout.
class RssSampler
{
public:
    explicit RssSampler(QObject *context)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, context, [this] { sample(); });
    }
    void start()
    {
        m_peak = procStatusKiB(kSelfStatus, "VmRSS:");
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        sample();
        return m_peak;
    }

private:
    void sample() { m_peak = std::max(m_peak, procStatusKiB(kSelfStatus, "VmRSS:")); }
    QTimer m_timer;
    qint64 m_peak = 0;
};

struct Result
{
    double ms = 0;
    qint64 peakKiB = 0;
};

// Sends the document from the page: `count` calls of target(id, chunk, cb), each
// awaited before the next, the chunks taken in turn from a pool made beforehand.
Result upload(BridgeFixture &fixture, RssSampler &sampler, const QString &call, const QString &jobId, int count)
{
    sampler.start();
    const QVariant ms = fixture.eval(
        QStringLiteral("(async () => {"
                       " const t0 = performance.now();"
                       " for (let i = 0; i < %1; ++i) {"
                       "  const ok = await new Promise(r => %2('%3', benchPool[i % benchPool.length], r));"
                       "  if (!ok) return -1;"
                       " }"
                       " return performance.now() - t0; })()")
            .arg(count)
            .arg(call, jobId),
        600000);
    Result result;
    result.peakKiB = sampler.stop();
    result.ms = ms.toDouble();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setOrvexAppNames();
    TestHome home;
    home.makeAppDataFolder();

    VendorService server;
    if (!server.start()) {
        std::fprintf(stderr, "the local vendor service did not start\n");
        return 1;
    }

    QWidget window;
    auto *bridge = new ShellBridge(&window);
    attachBridgeWindow(bridge, &window);
    UploadSink sink;
    BridgeFixture fixture(bridge);
    fixture.page()->webChannel()->registerObject(QStringLiteral("benchSink"), &sink);
    QWebEnginePage *page = fixture.page();
    bridge->setWebUiUrl(server.baseUrl() + QLatin1Char('/'));
    bridge->setPageUrlSource([page] { return page->url(); });
    // Connected here rather than by the fixture, to keep both objects of the channel.
    if (!PageProbe::load(page, server.url(QStringLiteral("/echo-page?title=bench")))
        || !fixture.eval(QStringLiteral("new Promise(r => new QWebChannel(qt.webChannelTransport, ch => {"
                                        " window.shellBridge = ch.objects.shellBridge;"
                                        " window.benchSink = ch.objects.benchSink;"
                                        " r(!!(shellBridge && benchSink)); }))"))
                .toBool()) {
        std::fprintf(stderr, "the page did not connect to the channel\n");
        return 1;
    }

    RssSampler sampler(&app);
    const qint64 startKiB = procStatusKiB(kSelfStatus, "VmRSS:");
    std::printf("document %lld MiB, %d rounds per chunk size, best round shown; MB = 10^6 bytes\n",
                kDocumentBytes / (1024 * 1024), kRounds);
    std::printf("resident memory at start: %.1f MiB\n\n", startKiB / 1024.0);
    std::printf("%-9s %12s %12s %7s %15s %15s\n", "chunk", "raw MB/s", "prep MB/s", "ratio", "raw peak RSS",
                "prep peak RSS");

    const int chunkSizes[] = {256 * 1024, 1024 * 1024, 4 * 1024 * 1024};
    bool allWritten = true;
    for (const int chunkSize : chunkSizes) {
        const int count = int(kDocumentBytes / chunkSize);
        // A pool of distinct random chunks (16 MiB of them), encoded once in the page.
        const int pool = std::max(1, std::min(count, int(16LL * 1024 * 1024 / chunkSize)));
        fixture.eval(QStringLiteral("(() => { window.benchPool = [];"
                                    " for (let c = 0; c < %1; ++c) {"
                                    "  const bytes = new Uint8Array(%2);"
                                    "  for (let o = 0; o < bytes.length; o += 65536)"
                                    "   crypto.getRandomValues(bytes.subarray(o, o + 65536));"
                                    "  let text = '';"
                                    "  for (let o = 0; o < bytes.length; o += 32768)"
                                    "   text += String.fromCharCode.apply(null, bytes.subarray(o, o + 32768));"
                                    "  benchPool.push(btoa(text));"
                                    " }"
                                    " return benchPool.length; })()")
                         .arg(pool)
                         .arg(chunkSize),
                     120000);

        Result bestRaw, bestPrep;
        for (int round = 0; round < kRounds; ++round) {
            const Result raw = upload(fixture, sampler, QStringLiteral("benchSink.take"), QStringLiteral("0123456789abcdef"), count);

            const QString id = bridge->prepBegin(QStringLiteral("C:\\标书\\bench.docx"));
            const Result prep = upload(fixture, sampler, QStringLiteral("shellBridge.prepAppend"), id, count);
            const qint64 written = QFileInfo(LayoutJobs::prepRoot() + QLatin1Char('/') + id + QStringLiteral("/bench.docx")).size();
            allWritten = allWritten && written == kDocumentBytes && raw.ms > 0 && prep.ms > 0;
            bridge->prepCleanup(id);

            if (bestRaw.ms <= 0 || raw.ms < bestRaw.ms)
                bestRaw.ms = raw.ms;
            if (bestPrep.ms <= 0 || prep.ms < bestPrep.ms)
                bestPrep.ms = prep.ms;
            bestRaw.peakKiB = std::max(bestRaw.peakKiB, raw.peakKiB);
            bestPrep.peakKiB = std::max(bestPrep.peakKiB, prep.peakKiB);
        }
        const double rawRate = kDocumentBytes / 1e6 / (bestRaw.ms / 1000.0);
        const double prepRate = kDocumentBytes / 1e6 / (bestPrep.ms / 1000.0);
        std::printf("%5d KiB %12.1f %12.1f %7.2f %11.1f MiB %11.1f MiB\n", chunkSize / 1024, rawRate, prepRate,
                    prepRate / rawRate, bestRaw.peakKiB / 1024.0, bestPrep.peakKiB / 1024.0);
        std::fflush(stdout);
    }
    std::printf("\npeak resident memory of the whole run (VmHWM): %.1f MiB\n", procStatusKiB(kSelfStatus, "VmHWM:") / 1024.0);
    if (!allWritten) {
        std::fprintf(stderr, "an upload failed or the document on disk has the wrong size\n");
        return 1;
    }
    return 0;
}
