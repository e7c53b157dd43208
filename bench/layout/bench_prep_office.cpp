// The LibreOffice layout engine's whole job (prepStart to prepFinished) for
// documents of about 10, 100 and 500 pages and one of 100 000 one-line
// paragraphs, cold (a new soffice and profile) and
// warm (the kept soffice), with the time at which each stage arrived, next to
// LibreOffice's own PDF export of the same document in the same soffice process
// and run (loading and exporting timed inside one UNO call each), and the longest
// wait between two stage lines once the layout has begun and over the whole job
// (from the engine line on, the office's loading and counting of pages included).
//
// Run: bench/layout/bench_prep_office [rounds]   (needs LibreOffice, /usr/bin/python3
// with uno and python-docx)

#include "bench/support/BenchStats.h"
#include "layout/LayoutJobs.h"
#include "layout/OfficeProcess.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

struct JobTimes
{
    bool ok = false;
    double totalMs = 0;
    QMap<QString, double> stageMs; // first arrival of each stage
    double lastLineMs = -1;
    double maxGapMs = 0; // longest wait between two stage lines from "layout" on
    double previousLineMs = -1;
    double maxGapAllMs = 0; // longest wait between two lines from the first one on, and to the end
};

JobTimes runJob(LayoutJobs &jobs, const QString &path, const QString &name)
{
    JobTimes times;
    const QString id = jobs.prepBegin(name);
    jobs.prepAppend(id, QString::fromLatin1(readFile(path).toBase64()));
    QElapsedTimer clock;
    QEventLoop loop;
    QObject context;
    QObject::connect(&jobs, &LayoutJobs::prepStage, &context,
                     [&](const QString &jobId, const QString &stage, const QString &) {
                         if (jobId != id)
                             return;
                         const double now = clock.nsecsElapsed() / 1e6;
                         if (times.previousLineMs >= 0)
                             times.maxGapAllMs = std::max(times.maxGapAllMs, now - times.previousLineMs);
                         times.previousLineMs = now;
                         if (!times.stageMs.contains(stage))
                             times.stageMs[stage] = now;
                         if (times.lastLineMs >= 0)
                             times.maxGapMs = std::max(times.maxGapMs, now - times.lastLineMs);
                         if (times.stageMs.contains(QStringLiteral("layout")))
                             times.lastLineMs = now;
                     });
    QObject::connect(&jobs, &LayoutJobs::prepFinished, &context, [&](const QString &jobId, const LayoutResult &result) {
        if (jobId != id)
            return;
        times.ok = result.ok();
        times.totalMs = clock.nsecsElapsed() / 1e6;
        if (times.lastLineMs >= 0)
            times.maxGapMs = std::max(times.maxGapMs, times.totalMs - times.lastLineMs);
        if (times.previousLineMs >= 0)
            times.maxGapAllMs = std::max(times.maxGapAllMs, times.totalMs - times.previousLineMs);
        loop.quit();
    });
    clock.start();
    if (jobs.prepStart(id))
        loop.exec();
    jobs.prepCleanup(id);
    return times;
}

struct PdfTimes
{
    double loadMs = 0;
    double exportMs = 0;
};

PdfTimes pdfExport(const QString &tool, const QString &pipe, const QString &doc, const QString &pdf)
{
    QProcess process;
    process.start(kPython, {tool, QStringLiteral("time-pdf"), pipe, doc, pdf});
    process.waitForFinished(600000);
    const QJsonObject o = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    return {o.value(QStringLiteral("load")).toDouble() * 1000, o.value(QStringLiteral("export")).toDouble() * 1000};
}

QString stageText(const JobTimes &t)
{
    QString text;
    for (const char *stage : {"engine", "busy", "layout", "progress", "lines", "done"}) {
        const QString name = QString::fromLatin1(stage);
        if (t.stageMs.contains(name))
            text += QStringLiteral(" %1@%2").arg(name).arg(t.stageMs.value(name), 0, 'f', 0);
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    if (OfficeProcess::findOffice().isEmpty()) {
        std::fprintf(stderr, "LibreOffice is not installed\n");
        return 77;
    }
    TestHome home;
    home.makeAppDataFolder();
    QTemporaryDir docs;
    if (QProcess::execute(kPython, {QStringLiteral(ORVEX_OFFICE_TEST_DOCS), docs.path(), QStringLiteral("bench")}) != 0) {
        std::fprintf(stderr, "documents could not be made (python-docx?)\n");
        return 1;
    }
    const QString tool = QStringLiteral(ORVEX_OFFICE_TEST_TOOL);

    std::printf("LibreOffice layout job against LibreOffice's PDF export in the same soffice (ms, %d warm rounds, "
                "medians)\n",
                rounds);
    std::printf("%-9s %9s %9s %9s %9s %11s %11s %8s %8s  warm stages (ms after prepStart)\n", "document", "cold job",
                "warm job", "pdf load", "pdf exp", "warm/exp", "warm/ld+exp", "max gap", "all gap");
    for (const QString &label : {QStringLiteral("10"), QStringLiteral("100"), QStringLiteral("500"),
                                 QStringLiteral("100000p")}) {
        // About 10, 100 and 500 pages; 100 000 one-line paragraphs (one round: minutes).
        const bool paragraphs = label.endsWith(QLatin1Char('p'));
        const QString name = paragraphs ? QStringLiteral("short100000.docx") : QStringLiteral("pages%1.docx").arg(label);
        const int docRounds = paragraphs ? 1 : rounds;
        const QString path = docs.filePath(name);
        auto jobs = std::make_unique<LayoutJobs>();
        const JobTimes cold = runJob(*jobs, path, name);
        std::vector<JobTimes> warm;
        std::vector<PdfTimes> pdf;
        for (int r = 0; r < docRounds; ++r) {
            warm.push_back(runJob(*jobs, path, name));
            pdf.push_back(pdfExport(tool, jobs->office()->pipeName(), path, docs.filePath(QStringLiteral("out.pdf"))));
        }
        const JobTimes w = medianBy(warm, [](const JobTimes &t) { return t.totalMs; });
        const double load = medianBy(pdf, [](const PdfTimes &t) { return t.loadMs; }).loadMs;
        const double exportMs = medianBy(pdf, [](const PdfTimes &t) { return t.exportMs; }).exportMs;
        const bool allOk = cold.ok && std::all_of(warm.begin(), warm.end(), [](const JobTimes &t) { return t.ok; });
        std::printf("%-9s %9.0f %9.0f %9.0f %9.0f %11.2f %11.2f %8.0f %8.0f %s%s\n", qPrintable(label), cold.totalMs,
                    w.totalMs, load, exportMs, w.totalMs / exportMs, w.totalMs / (load + exportMs), w.maxGapMs,
                    w.maxGapAllMs, qPrintable(stageText(w)), allOk ? "" : "  (A JOB FAILED)");
        std::printf("%-9s cold stages:%s\n", "", qPrintable(stageText(cold)));
        std::fflush(stdout);
    }
    return 0;
}
