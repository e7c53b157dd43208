// Hostile documents through the LibreOffice layout engine's whole job (prepStart to
// prepFinished, the kept soffice warm): outcome, time, the road a crashing document
// took, and what the job left in the temporary folder after prepCleanup, next to
// LibreOffice's own conversion of the same file to PDF (a fresh `soffice
// --convert-to pdf` on a profile of its own, stopped after a limit) in the same run.
//
// Run: bench/layout/bench_prep_hostile [extra documents...] [--limit seconds]
// (needs LibreOffice, /usr/bin/python3 with uno and python-docx; makes the hostile
// set, a 2 GiB bomb, 150 MB and 100 000 paragraphs included, in a temporary folder)

#include "bridge/LayoutErrorTexts.h"
#include "core/ShellLog.h"
#include "layout/LayoutJobs.h"
#include "layout/OfficeProcess.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

struct JobResult
{
    QString outcome;
    double ms = 0;
    QString road = QStringLiteral("kept");
};

// Files under the folder with their sizes, the layout job folders left out.
QMap<QString, qint64> filesUnder(const QString &folder)
{
    QMap<QString, qint64> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, QFileInfo(path).size());
    }
    return files;
}

JobResult runJob(LayoutJobs &jobs, const QString &path)
{
    JobResult result;
    const QString name = QFileInfo(path).fileName();
    const QString id = jobs.prepBegin(name);
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return result;
    while (!in.atEnd())
        jobs.prepAppend(id, QString::fromLatin1(in.read(3 << 20).toBase64()));
    const qint64 logStart = QFileInfo(shellLogPath()).size();
    QElapsedTimer clock;
    QEventLoop loop;
    QObject context;
    QObject::connect(&jobs, &LayoutJobs::prepFinished, &context,
                     [&](const QString &jobId, const LayoutResult &end) {
                         if (jobId != id)
                             return;
                         result.outcome = end.ok() ? QStringLiteral("map") : layoutErrorText(end);
                         result.ms = clock.nsecsElapsed() / 1e6;
                         loop.quit();
                     });
    clock.start();
    if (jobs.prepStart(id) && result.outcome.isEmpty())
        loop.exec();
    jobs.prepCleanup(id);
    const QByteArray log = readFile(shellLogPath()).mid(logStart);
    const qsizetype at = log.lastIndexOf("ended on road ");
    if (at >= 0)
        result.road = QString::fromUtf8(log.mid(at + 14).split('\n').first());
    return result;
}

// LibreOffice's own conversion, the way a user would print the document; the time,
// or a negative one when it did not end within the limit (then it was killed).
double ownConversion(const QString &path, const QString &work, int limitSeconds, bool &converted)
{
    const QString profile = work + QStringLiteral("/profile");
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    // A new profile's first start restarts itself; that is not the conversion.
    QProcess::execute(OfficeProcess::findOffice(),
                      {QStringLiteral("--headless"), QStringLiteral("--terminate_after_init"),
                       QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile).toString()});
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), work);
    process.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    process.start(OfficeProcess::findOffice(),
                  {QStringLiteral("--headless"), QStringLiteral("--norestore"),
                   QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile).toString(),
                   QStringLiteral("--convert-to"), QStringLiteral("pdf"), QStringLiteral("--outdir"), work, path});
    const bool ended = process.waitForFinished(limitSeconds * 1000);
    const double ms = clock.nsecsElapsed() / 1e6;
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    converted = QFileInfo(work + QLatin1Char('/') + QFileInfo(path).completeBaseName() + QStringLiteral(".pdf")).size() > 0;
    QDir(work).removeRecursively();
    return ended ? ms : -ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    if (OfficeProcess::findOffice().isEmpty()) {
        std::fprintf(stderr, "LibreOffice is not installed\n");
        return 77;
    }
    int limitSeconds = 120;
    QStringList extra;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype k = 0; k < args.size(); ++k) {
        if (args[k] == QLatin1String("--limit") && k + 1 < args.size())
            limitSeconds = args[++k].toInt();
        else
            extra << QFileInfo(args[k]).absoluteFilePath();
    }

    TestHome home;
    home.makeAppDataFolder();
    QTemporaryDir docs;
    if (QProcess::execute(kPython, {QStringLiteral(ORVEX_OFFICE_TEST_DOCS), docs.path(), QStringLiteral("hostile"),
                                    QStringLiteral("heavy")})
        != 0) {
        std::fprintf(stderr, "documents could not be made (python-docx?)\n");
        return 1;
    }
    // The reference conversion works outside the client's temporary folder.
    QTemporaryDir referenceDir;

    QStringList paths;
    for (const char *name : {"bomb2g.docx", "bomb.docx", "bomb-lying.docx", "many-parts.docx", "entities.docx", "encrypted.docx",
                             "zero.docx", "comment.docx", "nested50.docx", "large150.docx", "paragraphs100k.docx"})
        paths << docs.filePath(QString::fromLatin1(name));
    paths << extra;

    auto jobs = std::make_unique<LayoutJobs>();
    // Warm: the office is started by a first small job.
    runJob(*jobs, docs.filePath(QStringLiteral("nested50.docx")));

    std::printf("Hostile documents: layout job (warm office) against LibreOffice's own --convert-to pdf of the same "
                "file (fresh soffice, stopped after %d s)\n",
                limitSeconds);
    std::printf("%-22s %10s %-16s %-8s %10s %8s %8s  %s\n", "document", "size", "outcome", "road", "job ms",
                "own ms", "job/own", "left in the temporary folder after the job");
    for (const QString &path : paths) {
        const QMap<QString, qint64> before = filesUnder(QDir::tempPath());
        const JobResult job = runJob(*jobs, path);
        const QMap<QString, qint64> after = filesUnder(QDir::tempPath());
        qint64 leftBytes = 0;
        int leftFiles = 0;
        QStringList leftFolders;
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (!before.contains(it.key())) {
                ++leftFiles;
                leftBytes += it.value();
                const QString folder = QDir(QDir::tempPath()).relativeFilePath(it.key()).section(QLatin1Char('/'), 0, 1);
                if (!leftFolders.contains(folder))
                    leftFolders << folder;
            }
        }
        bool converted = false;
        const double own = ownConversion(path, referenceDir.filePath(QStringLiteral("own")), limitSeconds, converted);
        const QString ownText = own < 0 ? QStringLiteral(">%1").arg(-own, 0, 'f', 0)
                                        : QString::number(own, 'f', 0) + (converted ? QString() : QStringLiteral("!"));
        std::printf("%-22s %10lld %-16s %-8s %10.0f %8s %8.3f  %d files, %lld bytes %s\n",
                    qPrintable(QFileInfo(path).fileName()), QFileInfo(path).size(), qPrintable(job.outcome),
                    qPrintable(job.road), job.ms, qPrintable(ownText), job.ms / std::abs(own), leftFiles, leftBytes,
                    qPrintable(leftFolders.join(QLatin1Char(' '))));
        std::fflush(stdout);
    }
    std::printf("(own ms: '>' stopped at the limit; '!' ended without a PDF)\n");
    return 0;
}
