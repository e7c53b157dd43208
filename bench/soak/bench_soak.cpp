// Soak of the two job families through a real page and web channel: 300 layout jobs
// (the stand-in PowerShell of the tests runs the script) and 300 saves of 4 MiB to the
// desktop. Resident memory and open descriptors of the shell process are sampled every
// 25 iterations; the growth per 100 iterations after a warm-up of 100 (what stays:
// the lowest samples at either end of that stretch) is printed next
// to a reference measured in the same run: the same number of round trips carrying the
// same bytes to an object that keeps nothing. Targets: at most 1 MB and 0 descriptors
// per 100 iterations.
#include "bench/support/ProcStatus.h"
#include "bench/exchange/ChannelSink.h"
#include "bridge/ShellBridge.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/BridgeFixture.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "web/BridgeWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QWebEnginePage>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kIterations = 300;
constexpr int kSampleEvery = 25;
constexpr int kWarmUp = 100;

struct Sample
{
    int iteration;
    qint64 rssKiB;
    int descriptors;
};

Sample sample(int iteration)
{
    Sample s{iteration, 0, 0};
    s.rssKiB = procStatusKiB(QStringLiteral("/proc/self/status"), "VmRSS:");
    s.descriptors = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    return s;
}

struct Growth
{
    double kbPer100 = 0;
    double descriptorsPer100 = 0;
};

// What stays, rather than what is in use at the moment of a sample: the lowest of the
// four samples at the end of the warm-up against the lowest of the last four (a save
// holds a few MiB of buffers while it runs, and a sample may catch them).
Growth growthAfterWarmUp(const std::vector<Sample> &samples)
{
    std::vector<Sample> early, late;
    for (const Sample &s : samples) {
        if (s.iteration >= kWarmUp && s.iteration < kWarmUp + 4 * kSampleEvery)
            early.push_back(s);
        if (s.iteration > kIterations - 4 * kSampleEvery)
            late.push_back(s);
    }
    if (early.empty() || late.empty())
        return {};
    const auto floor = [](const std::vector<Sample> &window) {
        Sample low = window.front();
        for (const Sample &s : window) {
            low.rssKiB = std::min(low.rssKiB, s.rssKiB);
            low.descriptors = std::min(low.descriptors, s.descriptors);
        }
        return low;
    };
    const Sample from = floor(early), to = floor(late);
    const double hundreds = (late.back().iteration - early.front().iteration) / 100.0;
    return {(to.rssKiB - from.rssKiB) * 1.024 / hundreds, (to.descriptors - from.descriptors) / hundreds};
}

// Runs one iteration's script per call; false when the page did not report success.
std::vector<Sample> soak(BridgeFixture &fixture, const QString &iterationScript, const char *label)
{
    std::vector<Sample> samples{sample(0)};
    for (int i = 1; i <= kIterations; ++i) {
        if (fixture.eval(iterationScript, 60000).toString() != QLatin1String("ok")) {
            std::printf("%s: iteration %d failed\n", label, i);
            return {};
        }
        if (i % kSampleEvery == 0)
            samples.push_back(sample(i));
    }
    return samples;
}

void report(const char *label, const std::vector<Sample> &samples)
{
    std::printf("%-22s", label);
    for (const Sample &s : samples)
        std::printf(" %lld/%d", s.rssKiB / 1024, s.descriptors);
    std::printf("\n");
}

// The page-side helpers: a 1 MiB base64 chunk made once, and a promise around a call.
const QString kPrelude = QStringLiteral(
    "(() => { if (!window.soakChunk) {"
    "  const bytes = new Uint8Array(1 << 20); for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7919) & 255;"
    "  let text = ''; for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));"
    "  window.soakChunk = btoa(text);"
    "  window.soakCall = (name, ...args) => new Promise(r => shellBridge[name](...args, r));"
    "  window.soakFinished = {};"
    "  if (shellBridge.prepFinished) shellBridge.prepFinished.connect((id, ok) => { soakFinished[id] = ok; });"
    "} return true; })()");

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setOrvexAppNames();
    TestHome home;
    home.makeAppDataFolder();
    const QString user = home.path() + QStringLiteral("/user");
    QDir().mkpath(user);
    qputenv("HOME", QFile::encodeName(user));
    LayoutTestSupport::useFakePowerShell();

    VendorService service;
    if (!service.start()) {
        std::printf("the local vendor service did not start\n");
        return 1;
    }
    const QUrl pageUrl = service.url(QStringLiteral("/echo-page?title=soak"));

    QWidget window;
    auto *bridge = new ShellBridge(&window);
    attachBridgeWindow(bridge, &window);
    bridge->setWebUiUrl(service.baseUrl() + QLatin1Char('/'));
    ChannelSink sink;
    BridgeFixture referencePage(&sink);
    BridgeFixture jobsPage(bridge);
    QWebEnginePage *page = jobsPage.page();
    bridge->setPageUrlSource([page] { return page->url(); });
    if (!referencePage.open(pageUrl) || !jobsPage.open(pageUrl)) {
        std::printf("the pages did not open\n");
        return 1;
    }
    referencePage.eval(kPrelude);
    jobsPage.eval(kPrelude);

    // A layout job: begin, upload, start, wait for its end, read the page map, remove.
    const QString layoutJob = QStringLiteral(
        "(async () => { const id = await soakCall('prepBegin', 'soak.docx');"
        " if (!await soakCall('prepAppend', id, 'UEsDBAoAAAAAAA==')) return 'append';"
        " if (!await soakCall('prepStart', id)) return 'start';"
        " while (!(id in soakFinished)) await new Promise(r => setTimeout(r, 5));"
        " const ok = soakFinished[id]; delete soakFinished[id];"
        " const map = await soakCall('prepTakePagemap', id); await soakCall('prepCleanup', id);"
        " return ok && map.length > 0 ? 'ok' : 'result'; })()");
    const QString layoutReference = QStringLiteral(
        "(async () => { for (let i = 0; i < 6; ++i) await soakCall('take', 'UEsDBAoAAAAAAA==');"
        " await new Promise(r => setTimeout(r, 5)); return 'ok'; })()");
    // A save of 4 MiB over the same file on the desktop.
    const QString save = QStringLiteral(
        "(async () => { const id = await soakCall('propBeginSaveToDesktop', 'soak.bin');"
        " for (let i = 0; i < 4; ++i) if (!await soakCall('propAppendSave', id, soakChunk)) return 'append';"
        " return (await soakCall('propFinishSave', id)).length > 0 ? 'ok' : 'finish'; })()");
    const QString saveReference = QStringLiteral(
        "(async () => { for (let i = 0; i < 4; ++i) await soakCall('take', soakChunk);"
        " await soakCall('take', ''); await soakCall('take', ''); return 'ok'; })()");

    std::printf("RSS MiB/descriptors every %d iterations:\n", kSampleEvery);
    const std::vector<Sample> refLayout = soak(referencePage, layoutReference, "reference (layout)");
    const std::vector<Sample> layout = soak(jobsPage, layoutJob, "layout jobs");
    const std::vector<Sample> refSave = soak(referencePage, saveReference, "reference (saves)");
    const std::vector<Sample> saves = soak(jobsPage, save, "saves of 4 MiB");
    if (refLayout.empty() || layout.empty() || refSave.empty() || saves.empty())
        return 1;
    report("reference (layout)", refLayout);
    report("layout jobs", layout);
    report("reference (saves)", refSave);
    report("saves of 4 MiB", saves);

    std::printf("\ngrowth per 100 iterations after the first %d (target: at most 1 MB and 0 descriptors):\n", kWarmUp);
    const auto line = [](const char *label, const std::vector<Sample> &jobs, const std::vector<Sample> &reference) {
        const Growth g = growthAfterWarmUp(jobs);
        const Growth r = growthAfterWarmUp(reference);
        std::printf("  %-16s %+7.2f MB %+5.1f descriptors   reference %+7.2f MB %+5.1f descriptors   %s\n", label,
                    g.kbPer100 / 1000, g.descriptorsPer100, r.kbPer100 / 1000, r.descriptorsPer100,
                    g.kbPer100 <= 1000 && g.descriptorsPer100 <= 0 ? "within target" : "OVER TARGET");
    };
    line("layout jobs", layout, refLayout);
    line("saves of 4 MiB", saves, refSave);
    LayoutTestSupport::restoreEnvironment();
    return 0;
}
