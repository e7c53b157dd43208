// How far the LibreOffice layout engine's map agrees with Word itself, beside
// LibreOffice's own printout of the same documents in the same run. Documents
// saved by Word record Word's page count (docProps/app.xml <Pages>) and where Word
// broke the pages when it last laid them out (w:lastRenderedPageBreak). For every
// Word-saved .docx of the folders given: the map's, the printout's and Word's page
// counts; and, for the documents whose markers agree with their page count, how many
// of the paragraphs that the markers and the printout both place the map and the
// printout put on Word's page. Chinese documents are summed apart.
//
// Run: bench/layout/bench_word_agreement [folder...]   (default: the shared layout
// corpus; needs LibreOffice, /usr/bin/python3 with uno and lxml, pdftotext).
// A folder's MANIFEST.tsv, where there is one, names where its documents come from;
// bench/layout/public-documents.tsv lists the public documents measured besides the corpus.

#include "layout/LayoutJobs.h"
#include "layout/OfficeProcess.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kTool = QStringLiteral(ORVEX_OFFICE_TEST_TOOL);

// The page map of one document through the job table, empty when the job failed;
// its time in seconds.
QString mapOf(LayoutJobs &jobs, const QString &path, double *seconds)
{
    const QString id = jobs.prepBegin(QFileInfo(path).fileName());
    jobs.prepAppend(id, QString::fromLatin1(readFile(path).toBase64()));
    bool ok = false;
    QEventLoop loop;
    QObject context;
    QObject::connect(&jobs, &LayoutJobs::prepFinished, &context, [&](const QString &jobId, const LayoutResult &result) {
        if (jobId == id) {
            ok = result.ok();
            loop.quit();
        }
    });
    QElapsedTimer clock;
    clock.start();
    if (jobs.prepStart(id))
        loop.exec();
    *seconds = clock.nsecsElapsed() / 1e9;
    const QString map = ok ? jobs.prepTakePagemap(id) : QString();
    jobs.prepCleanup(id);
    return map;
}

QJsonObject runTool(const QStringList &args)
{
    QProcess process;
    process.start(kPython, QStringList{kTool} + args);
    process.waitForFinished(900000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

struct Sum
{
    int documents = 0;
    int marked = 0; // markers agree with the page count
    int mapPages = 0;
    int pdfPages = 0;
    int placed = 0;
    int mapOn = 0;
    int pdfOn = 0;
    int worse = 0; // documents where the map is further from Word than the printout

    void print(const char *what) const
    {
        const auto pct = [](int part, int whole) { return whole ? 100.0 * part / whole : 0.0; };
        std::printf("%s: %d Word-saved documents, %d with markers agreeing with <Pages>; page count equal to Word's: "
                    "map %d (%.0f %%), printout %d (%.0f %%); paragraphs on Word's page: map %d of %d (%.1f %%), "
                    "printout %d (%.1f %%); map worse than printout on %d\n",
                    what, documents, marked, mapPages, pct(mapPages, marked), pdfPages, pct(pdfPages, marked), mapOn,
                    placed, pct(mapOn, placed), pdfOn, pct(pdfOn, placed), worse);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    if (OfficeProcess::findOffice().isEmpty()) {
        std::fprintf(stderr, "LibreOffice is not installed\n");
        return 77;
    }
    QStringList folders;
    for (int k = 1; k < argc; ++k)
        folders << QString::fromLocal8Bit(argv[k]);
    if (folders.isEmpty())
        folders << QStringLiteral(ORVEX_LAYOUT_CORPUS);
    TestHome home;
    home.makeAppDataFolder();
    QTemporaryDir work;
    const QString profile = work.filePath(QStringLiteral("tool-profile"));
    // The printout's soffice draws with the kept office's fonts.
    if (!LayoutTestSupport::seedOfficeProfile(profile))
        return 1;

    QStringList documents;
    for (const QString &folder : folders)
        for (const QString &name : QDir(folder).entryList({QStringLiteral("*.docx")}, QDir::Files, QDir::Name))
            documents << QDir(folder).filePath(name);
    // LibreOffice's printout of every document, by a soffice of its own, first.
    QStringList convert{QStringLiteral("convert"), OfficeProcess::findOffice(), profile};
    for (int k = 0; k < documents.size(); ++k)
        convert << QStringLiteral("pdf") << documents[k] << work.filePath(QStringLiteral("%1.pdf").arg(k));
    runTool(convert);

    LayoutJobs jobs;
    Sum all;
    Sum chinese;
    std::printf("%-52s %-3s %6s %6s %6s %7s %7s %7s %7s %7s\n", "document", "zh", "word", "map", "pdf", "markers",
                "placed", "map on", "pdf on", "job s");
    for (int k = 0; k < documents.size(); ++k) {
        double seconds = 0;
        const QString map = mapOf(jobs, documents[k], &seconds);
        const QString mapFile = work.filePath(QStringLiteral("%1.json").arg(k));
        writeFile(mapFile, map.toUtf8());
        const QJsonObject w
            = runTool({QStringLiteral("word"), documents[k], work.filePath(QStringLiteral("%1.pdf").arg(k)), mapFile});
        const QString application = w.value(QStringLiteral("application")).toString();
        if (map.isEmpty() || !application.contains(QLatin1String("Word")) || !application.contains(QLatin1String("Microsoft")))
            continue;
        const bool zh = w.value(QStringLiteral("chinese")).toBool();
        const bool marked = w.value(QStringLiteral("markersAgree")).toBool();
        const int wordPages = w.value(QStringLiteral("wordPages")).toInt();
        const int mapPages = w.value(QStringLiteral("mapPages")).toInt();
        const int pdfPages = w.value(QStringLiteral("pdfPages")).toInt();
        const int placed = w.value(QStringLiteral("placed")).toInt();
        const int mapOn = w.value(QStringLiteral("mapOnWordPage")).toInt();
        const int pdfOn = w.value(QStringLiteral("pdfOnWordPage")).toInt();
        std::printf("%-52s %-3s %6d %6d %6d %7s %7d %7d %7d %7.2f\n", qPrintable(QFileInfo(documents[k]).fileName().left(52)),
                    zh ? "zh" : "", wordPages, mapPages, pdfPages, marked ? "agree" : "-", placed, mapOn, pdfOn, seconds);
        for (Sum *sum : {&all, zh ? &chinese : nullptr}) {
            if (!sum)
                continue;
            ++sum->documents;
            if (!marked)
                continue;
            ++sum->marked;
            sum->mapPages += mapPages == wordPages;
            sum->pdfPages += pdfPages == wordPages;
            sum->placed += placed;
            sum->mapOn += mapOn;
            sum->pdfOn += pdfOn;
            sum->worse += (std::abs(mapPages - wordPages) > std::abs(pdfPages - wordPages)) || mapOn < pdfOn;
        }
    }
    all.print("all");
    chinese.print("Chinese");
    return 0;
}
