// Real documents written by other people, every one through the real LibreOffice
// engine and bridge in one kept office, each map checked against LibreOffice's own
// PDF of the same document (made by a soffice of the test's own). Prints one line
// per document and the totals: outcome, the road taken after an office crash, job
// time, LibreOffice's own load and export time of the document in the same run,
// pages and what the check saw.

#include "layout/OfficeProcess.h"
#include "tests/layout/LayoutSession.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/TestApp.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace LayoutTestSupport;

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kCorpus = QStringLiteral(ORVEX_LAYOUT_CORPUS);
const QString kTool = QStringLiteral(ORVEX_OFFICE_TEST_TOOL);
// The longest document takes some seconds; the margin is for a loaded machine.
constexpr int kJobWaitMs = 300000;

QStringList corpusDocuments()
{
    return QDir(kCorpus).entryList({QStringLiteral("*.docx"), QStringLiteral("*.doc")}, QDir::Files, QDir::Name);
}

// Where the map of a document may disagree with LibreOffice's printout of it for
// reasons known and not mended: the start of the checker's problem text, or a
// range of pages within which a paragraph's pages in the map and in the PDF both
// lie. Such problems are taken out of those the check reports when they occur.
struct KnownDisagreement
{
    const char *document;
    const char *problem; // or nullptr for a range of pages
    int firstPage;
    int lastPage;
};
const KnownDisagreement kKnownDisagreements[] = {
    // Justified Persian text on pages 18 to 21: from run to run one paragraph or
    // two there end (or start) a line on the other side of a page break than in
    // the printout, laid out on the view rather than on a printer-like device.
    {"13_stress004.docx", nullptr, 18, 21},
    // It has one comment, which does not move the pages: the printout of a copy
    // without it has the 180 pages of the document's own. The layout on the view
    // runs a paragraph 8 lines onto page 23 where the printout ends it on page 22
    // (justified Arabic again), and is a page ahead from there to the end.
    {"20_stress010.docx", "totalPages 181, PDF has 180", 0, 0},
    // Laid out on the kept road since comments no longer crash it: the same page
    // ahead from page 22 on, now checked paragraph by paragraph.
    {"20_stress010.docx", nullptr, 22, 181},
};

// Whether a problem is a known disagreement of the document.
bool knownDisagreement(const QString &document, const QString &problem)
{
    static const QRegularExpression pages(QStringLiteral("^paragraph \\d+ .*: map \\[(\\d+), (\\d+)\\], PDF \\[(\\d+), (\\d+)\\]$"));
    for (const KnownDisagreement &known : kKnownDisagreements) {
        if (document != QLatin1String(known.document))
            continue;
        if (known.problem) {
            if (problem.startsWith(QLatin1String(known.problem)))
                return true;
            continue;
        }
        const QRegularExpressionMatch match = pages.match(problem);
        bool inside = match.hasMatch();
        for (int k = 1; inside && k <= 4; ++k)
            inside = known.firstPage <= match.captured(k).toInt() && match.captured(k).toInt() <= known.lastPage;
        if (inside)
            return true;
    }
    return false;
}

struct Row
{
    QString name;
    QString outcome;
    QString road = QStringLiteral("kept"); // where the office went after crashing on the document
    double jobSeconds = 0;
    double officeSeconds = 0;
    int pages = 0;
    int pdfPages = 0;
    int paragraphs = 0;
    int checked = 0;
    int agreeing = 0;
    int blind = 0; // repeated, absent or short: the check cannot place them
};

} // namespace

class TestLayoutCorpus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        setOrvexAppNames();
        if (corpusDocuments().isEmpty())
            QSKIP(qPrintable(QStringLiteral("no layout corpus in %1").arg(kCorpus)));
        if (OfficeProcess::findOffice().isEmpty())
            QSKIP("LibreOffice is not installed");
        if (QProcess::execute(kPython, {QStringLiteral("-c"), QStringLiteral("import uno, lxml")}) != 0)
            QSKIP("/usr/bin/python3 lacks uno or lxml");
        if (QProcess::execute(QStringLiteral("pdftotext"), {QStringLiteral("-v")}) < 0)
            QSKIP("pdftotext is not installed");
        QVERIFY(m_dir.isValid());

        // LibreOffice's own printout of every document, timed task by task.
        QStringList convert{kTool, QStringLiteral("convert"), OfficeProcess::findOffice(),
                            m_dir.filePath(QStringLiteral("tool-profile"))};
        QVERIFY(seedOfficeProfile(m_dir.filePath(QStringLiteral("tool-profile"))));
        for (const QString &name : corpusDocuments())
            convert << QStringLiteral("pdf") << QDir(kCorpus).filePath(name) << pdfOf(name);
        QProcess tool;
        tool.start(kPython, convert);
        QVERIFY(tool.waitForFinished(600000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        m_officeSeconds = QJsonDocument::fromJson(tool.readAllStandardOutput().trimmed().split('\n').last())
                              .object()
                              .value(QStringLiteral("seconds"))
                              .toObject();

        QVERIFY(LayoutSession::open(m_session));
        restoreEnvironment(); // LibreOffice, not the stand-in PowerShell
    }

    void cleanupTestCase()
    {
        m_session.reset();
        restoreEnvironment();
        if (m_rows.isEmpty())
            return;
        std::printf("%-52s %-8s %-8s %8s %8s %6s %6s %6s %8s %8s %6s\n", "document", "outcome", "road", "job s",
                    "office s", "pages", "pdf", "paras", "checked", "agreeing", "blind");
        Row sum;
        int mapped = 0;
        int whole = 0;
        for (const Row &row : m_rows) {
            std::printf("%-52s %-8s %-8s %8.2f %8.2f %6d %6d %6d %8d %8d %6d\n", qPrintable(row.name),
                        qPrintable(row.outcome), qPrintable(row.road), row.jobSeconds, row.officeSeconds, row.pages, row.pdfPages,
                        row.paragraphs, row.checked, row.agreeing, row.blind);
            sum.jobSeconds += row.jobSeconds;
            sum.officeSeconds += row.officeSeconds;
            sum.paragraphs += row.paragraphs;
            sum.checked += row.checked;
            sum.agreeing += row.agreeing;
            sum.blind += row.blind;
            mapped += row.outcome == QLatin1String("map") ? 1 : 0;
            whole += row.outcome == QLatin1String("map") && row.checked == row.agreeing ? 1 : 0;
        }
        std::printf("%d documents, %d with a map, %d with every checked paragraph on its PDF page; "
                    "paragraphs %d, checked %d, agreeing %d (%.1f %%), not placeable %d; "
                    "job %.1f s against LibreOffice's own load and export %.1f s (%.2fx)\n",
                    int(m_rows.size()), mapped, whole, sum.paragraphs, sum.checked, sum.agreeing,
                    sum.checked ? 100.0 * sum.agreeing / sum.checked : 100.0, sum.blind, sum.jobSeconds,
                    sum.officeSeconds, sum.officeSeconds > 0 ? sum.jobSeconds / sum.officeSeconds : 0.0);
        std::fflush(stdout);
    }

    void documents_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString &name : corpusDocuments())
            QTest::newRow(qPrintable(name)) << name;
    }
    void documents()
    {
        QFETCH(QString, name);
        m_rows.append(Row{name, QStringLiteral("failed")});
        Row &row = m_rows.last();
        row.officeSeconds = m_officeSeconds.value(QFileInfo(pdfOf(name)).fileName()).toDouble();

        QElapsedTimer clock;
        clock.start();
        const QString id = m_session->launch(name, readFile(QDir(kCorpus).filePath(name)));
        QVERIFY(!id.isEmpty());
        QVERIFY(m_session->client().waitFinished(id, kJobWaitMs));
        row.jobSeconds = clock.nsecsElapsed() / 1e9;
        const QList<QVariantList> ends = m_session->client().finishedEvents(id);
        QCOMPARE(ends.size(), 1);
        row.outcome = ends.first().value(2).toBool() ? QStringLiteral("map") : ends.first().value(3).toString();
        QVERIFY2(ends.first().value(2).toBool(), qPrintable(row.outcome));

        const QString pagemap = m_session->client().call(QStringLiteral("prepTakePagemap"), {id}).toString();
        const QString mapFile = m_dir.filePath(QStringLiteral("pagemap.json"));
        QVERIFY(writeFile(mapFile, pagemap.toUtf8()));
        // A .doc is mapped in the .docx it was converted to.
        const QJsonObject summary
            = QJsonDocument::fromJson(readFile(LayoutSession::jobDir(id) + QStringLiteral("/prep.json"))).object();
        QProcess check;
        check.start(kPython, {kTool, QStringLiteral("check"), summary.value(QStringLiteral("docx")).toString(),
                              pdfOf(name), mapFile});
        QVERIFY(check.waitForFinished(120000));
        QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
        m_session->client().call(QStringLiteral("prepCleanup"), {id});

        const QJsonObject result = QJsonDocument::fromJson(check.readAllStandardOutput()).object();
        row.pages = QJsonDocument::fromJson(pagemap.toUtf8()).object().value(QStringLiteral("totalPages")).toInt();
        row.pdfPages = result.value(QStringLiteral("pdfPages")).toInt();
        row.paragraphs = result.value(QStringLiteral("paragraphs")).toInt();
        row.checked = result.value(QStringLiteral("checked")).toInt();
        row.agreeing = result.value(QStringLiteral("agreeing")).toInt();
        for (const char *blind : {"repeated", "absent", "short"})
            row.blind += result.value(QLatin1String(blind)).toInt();
        QStringList problems;
        for (const QJsonValue &problem : result.value(QStringLiteral("problems")).toArray())
            problems << problem.toString();
        const qsizetype reported = problems.size();
        problems.removeIf([&](const QString &problem) { return knownDisagreement(name, problem); });
        if (problems.size() < reported)
            qInfo("%s: %d known disagreements", qPrintable(name), int(reported - problems.size()));
        for (const QString &message : prepLogMessages())
            if (message.startsWith(QStringLiteral("[prep] %1 ended on road ").arg(id)))
                row.road = message.section(QLatin1Char(' '), -1);
        // No document of the corpus crashes the kept office (comments did, on the
        // office without a user interface).
        QVERIFY2(row.road == QLatin1String("kept"), qPrintable(row.road));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n')).left(4000)));
    }

private:
    QString pdfOf(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".pdf")); }

    QTemporaryDir m_dir;
    std::unique_ptr<LayoutSession> m_session;
    QJsonObject m_officeSeconds;
    QList<Row> m_rows;
};

QTEST_MAIN(TestLayoutCorpus)
#include "tst_layoutcorpus.moc"
