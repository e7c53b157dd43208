// The LibreOffice layout engine for real, through the bridge: documents written by
// python-docx and by LibreOffice itself, page maps compared with known answers or
// with LibreOffice's own PDF export of the same document, the failures a page can
// meet, hostile documents, and the soffice process kept between jobs.

#include "layout/LayoutJobs.h"
#include "layout/LayoutProtocol.h"
#include "layout/OfficeProcess.h"
#include "tests/layout/LayoutSession.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/TestApp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QDirIterator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

using namespace LayoutTestSupport;

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kDocs = QStringLiteral(ORVEX_OFFICE_TEST_DOCS);
const QString kTool = QStringLiteral(ORVEX_OFFICE_TEST_TOOL);
// A cold 100-page job takes a few seconds; the margin is for a loaded machine.
constexpr int kJobWaitMs = 120000;

struct Ran
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Ran runPython(const QStringList &args, int timeoutMs = 120000)
{
    Ran ran;
    QProcess process;
    process.start(kPython, args);
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return ran;
    ran.exitCode = process.exitCode();
    ran.out = process.readAllStandardOutput();
    ran.err = process.readAllStandardError();
    return ran;
}

QStringList stageNames(const QList<QVariantList> &events)
{
    QStringList names;
    for (const QVariantList &event : events)
        names << event.value(2).toString();
    return names;
}

// Whether the stages came in the protocol's order (each may repeat, some are missing);
// the busy lines, which the order of kStages does not hold, are checked by busySteps.
bool inProtocolOrder(const QStringList &names)
{
    qsizetype at = 0;
    for (const QString &name : names) {
        if (name == QLatin1String(LayoutProtocol::kStageBusy))
            continue;
        while (at < qsizetype(std::size(LayoutProtocol::kStages))
               && name != QLatin1String(LayoutProtocol::kStages[at].name))
            ++at;
        if (at == qsizetype(std::size(LayoutProtocol::kStages)))
            return false;
    }
    return true;
}

// The steps the busy lines named, each once for a run of lines, when every busy line
// is well formed, came after the engine line and before the layout line, and its
// seconds do not go back within a step; otherwise an empty list.
QStringList busySteps(const QList<QVariantList> &events)
{
    QStringList steps;
    bool engine = false;
    bool layout = false;
    int seconds = 0;
    for (const QVariantList &event : events) {
        const QString name = event.value(2).toString();
        engine = engine || name == QLatin1String(LayoutProtocol::kStageEngine);
        layout = layout || name == QLatin1String(LayoutProtocol::kStageLayout);
        if (name != QLatin1String(LayoutProtocol::kStageBusy))
            continue;
        const QStringList fields = event.value(3).toString().split(QLatin1Char(' '));
        const QString step = fields.value(0).mid(5);
        bool number = false;
        const int at = fields.value(1).mid(8).toInt(&number);
        if (!engine || layout || fields.size() != 2 || !fields.value(0).startsWith(QLatin1String("step="))
            || !fields.value(1).startsWith(QLatin1String("seconds=")) || !number
            || std::none_of(std::begin(LayoutProtocol::kBusySteps), std::end(LayoutProtocol::kBusySteps),
                            [&](const char *known) { return step == QLatin1String(known); }))
            return {};
        if (steps.isEmpty() || steps.last() != step) {
            // A step begins with a line of its own.
            if (at != 0)
                return {};
            steps << step;
        } else if (at < seconds) {
            return {};
        }
        seconds = at;
    }
    return steps;
}

} // namespace

class TestLayoutOffice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        setOrvexAppNames();
        if (OfficeProcess::findOffice().isEmpty())
            QSKIP("LibreOffice is not installed");
        if (runPython({QStringLiteral("-c"), QStringLiteral("import uno, docx, lxml")}).exitCode != 0)
            QSKIP("/usr/bin/python3 lacks uno, python-docx or lxml");
        if (QProcess::execute(QStringLiteral("pdftotext"), {QStringLiteral("-v")}) < 0)
            QSKIP("pdftotext is not installed");
        QVERIFY(m_dir.isValid());

        const Ran made = runPython({kDocs, m_dir.path()});
        QVERIFY2(made.exitCode == 0, made.err);
        const Ran hostile = runPython({kDocs, m_dir.path(), QStringLiteral("hostile")});
        QVERIFY2(hostile.exitCode == 0, hostile.err);
        QFile half(m_dir.filePath(QStringLiteral("truncated.docx")));
        const QByteArray whole = readFile(m_dir.filePath(QStringLiteral("breaks.docx")));
        QVERIFY(half.open(QIODevice::WriteOnly) && half.write(whole.left(whole.size() / 2)) > 0);
        half.close();
        QByteArray noise(20000, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919 + 13) % 251);
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("noise.docx")), noise));

        // LibreOffice's own output, by a soffice of the test's own.
        QStringList convert{kTool, QStringLiteral("convert"), OfficeProcess::findOffice(), m_dir.filePath(QStringLiteral("tool-profile"))};
        const auto task = [&](const char *what, const QString &from, const QString &to) {
            convert << QString::fromLatin1(what) << m_dir.filePath(from) << m_dir.filePath(to);
        };
        task("pdf", QStringLiteral("mixed.docx"), QStringLiteral("mixed.pdf"));
        task("pdf", QStringLiteral("hundred.docx"), QStringLiteral("hundred.pdf"));
        task("pdf", QStringLiteral("fields.docx"), QStringLiteral("fields.pdf"));
        task("pdf", QStringLiteral("endnote.docx"), QStringLiteral("endnote.pdf"));
        task("doc", QStringLiteral("mixed.docx"), QStringLiteral("mixed.doc"));
        task("pdf", QStringLiteral("mixed.doc"), QStringLiteral("mixed.doc.pdf"));
        task("encrypt", QStringLiteral("breaks.docx"), QStringLiteral("encrypted.doc"));
        task("odt", QStringLiteral("breaks.docx"), QStringLiteral("breaks.odt"));
        task("macro", QStringLiteral("breaks.docx"), QStringLiteral("macro.odt"));
        const Ran converted = runPython(convert, 180000);
        QVERIFY2(converted.exitCode == 0, converted.err);
        for (const char *name : {"mixed.pdf", "hundred.pdf", "fields.pdf", "endnote.pdf", "mixed.doc", "mixed.doc.pdf",
                                 "encrypted.doc", "breaks.odt", "macro.odt"})
            QVERIFY2(QFileInfo(m_dir.filePath(QString::fromLatin1(name))).size() > 0, name);
    }
    void cleanupTestCase() { restoreEnvironment(); }

    void init() { QVERIFY(openSession()); }
    void cleanup() { m_session.reset(); }

    void knownAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("page breaks, heading, Chinese") << QStringLiteral("breaks.docx");
        QTest::newRow("next-page and continuous sections") << QStringLiteral("sections.docx");
        QTest::newRow("section on an odd page: the inserted page") << QStringLiteral("oddpage.docx");
        QTest::newRow("endnote after the last paragraph, as Word prints it") << QStringLiteral("endnote.docx");
        QTest::newRow("empty document") << QStringLiteral("empty.docx");
    }
    void knownAnswers()
    {
        QFETCH(QString, name);
        const QString id = runJob(name);
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        QCOMPARE(call("prepEngine", id).toString(), QLatin1String(LayoutProtocol::kEngineLibreOffice));
        QStringList stages = stageNames(m_session->client().stageEvents(id));
        QVERIFY(inProtocolOrder(stages));
        // While the office loads and lays the document out, the page hears it working.
        QCOMPARE(busySteps(m_session->client().stageEvents(id)),
                 (QStringList{QLatin1String(LayoutProtocol::kBusyStepOpen), QLatin1String(LayoutProtocol::kBusyStepCount)}));
        stages.removeAll(QLatin1String(LayoutProtocol::kStageBusy));
        stages.removeAll(QStringLiteral("progress")); // only where the machine stalls for a while
        QCOMPARE(stages, (QStringList{QStringLiteral("engine"), QStringLiteral("layout"), QStringLiteral("lines"),
                                      QStringLiteral("done")}));
        QCOMPARE(m_session->client().stageEvents(id).first().value(3).toString(),
                 QStringLiteral("engine=libreoffice"));

        const QJsonObject map = QJsonDocument::fromJson(call("prepTakePagemap", id).toString().toUtf8()).object();
        const QJsonObject expected
            = QJsonDocument::fromJson(readFile(m_dir.filePath(name + QStringLiteral(".expected.json")))).object();
        QCOMPARE(map, expected);

        const QJsonObject summary = QJsonDocument::fromJson(readFile(LayoutSession::jobDir(id) + QStringLiteral("/prep.json"))).object();
        QCOMPARE(summary.value(QStringLiteral("sourceFormat")).toString(), QStringLiteral("docx"));
        QCOMPARE(summary.value(QStringLiteral("docx")).toString(), LayoutSession::jobDir(id) + QLatin1Char('/') + name);
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/converted.docx")));
    }

    void againstPdfExport_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("minPages");
        QTest::newRow("tables across pages, nested table, sections") << QStringLiteral("mixed.docx") << 8;
        QTest::newRow("100 pages") << QStringLiteral("hundred.docx") << 95;
        // Stale cross-reference results make the loaded document 10 pages long;
        // printed, with the fields updated, it has 6.
        QTest::newRow("fields the printout updates") << QStringLiteral("fields.docx") << 5;
        // The PDF has a page more: LibreOffice's own for the endnote.
        QTest::newRow("endnote") << QStringLiteral("endnote.docx") << 1;
    }
    void againstPdfExport()
    {
        QFETCH(QString, name);
        QFETCH(int, minPages);
        const QString id = runJob(name);
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id).value(2).toBool(), true);
        const QString pagemap = call("prepTakePagemap", id).toString();
        const QJsonObject map = QJsonDocument::fromJson(pagemap.toUtf8()).object();
        QVERIFY(map.value(QStringLiteral("totalPages")).toInt() >= minPages);
        const QString pdf = m_dir.filePath(QFileInfo(name).completeBaseName() + QStringLiteral(".pdf"));
        verifyAgainstPdf(m_dir.filePath(name), pdf, pagemap);

        // A progress line after every 400th paragraph, in the protocol's order; a
        // slow stretch adds lines in between, never going back.
        const QList<QVariantList> stages = m_session->client().stageEvents(id);
        QVERIFY(inProtocolOrder(stageNames(stages)));
        const int paragraphs = map.value(QStringLiteral("paragraphs")).toArray().size();
        QList<int> hundreds;
        int previous = 0;
        for (const QVariantList &event : stages) {
            if (event.value(2).toString() != QLatin1String("progress"))
                continue;
            const QStringList fields = event.value(3).toString().split(QLatin1Char(' '));
            QCOMPARE(fields.value(1), QStringLiteral("total=%1").arg(paragraphs));
            const int done = fields.value(0).mid(5).toInt();
            QVERIFY(done >= previous && done <= paragraphs);
            previous = done;
            if (done > 0 && done % 400 == 0 && !hundreds.contains(done))
                hundreds << done;
        }
        QCOMPARE(hundreds.size(), paragraphs / 400);
    }

    void docConvertedAndReadBack()
    {
        const QString id = runJob(QStringLiteral("mixed.doc"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id).value(2).toBool(), true);
        QVERIFY(stageNames(m_session->client().stageEvents(id)).contains(QStringLiteral("convert")));
        QCOMPARE(busySteps(m_session->client().stageEvents(id)),
                 (QStringList{QLatin1String(LayoutProtocol::kBusyStepOpen), QLatin1String(LayoutProtocol::kBusyStepCount),
                              QLatin1String(LayoutProtocol::kBusyStepConvert), QLatin1String(LayoutProtocol::kBusyStepCount)}));
        const QJsonObject summary = QJsonDocument::fromJson(readFile(LayoutSession::jobDir(id) + QStringLiteral("/prep.json"))).object();
        QCOMPARE(summary.value(QStringLiteral("sourceFormat")).toString(), QStringLiteral("doc"));

        // The page reads the .docx back in chunks.
        const int chunk = 16384;
        const int count = call("prepDocxChunkCount", id, chunk).toInt();
        QVERIFY(count > 0);
        QByteArray docx;
        for (int i = 0; i < count; ++i)
            docx += QByteArray::fromBase64(call("prepDocxChunk", id, i, chunk).toString().toLatin1());
        QVERIFY(docx.startsWith("PK"));
        const QString readBack = m_dir.filePath(QStringLiteral("read-back.docx"));
        QVERIFY(writeFile(readBack, docx));
        verifyAgainstPdf(readBack, m_dir.filePath(QStringLiteral("mixed.doc.pdf")), call("prepTakePagemap", id).toString());
    }

    void openFailed_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("encrypted") << QStringLiteral("encrypted.doc");
        QTest::newRow("random bytes named .docx") << QStringLiteral("noise.docx");
        QTest::newRow("truncated zip") << QStringLiteral("truncated.docx");
    }
    void openFailed()
    {
        QFETCH(QString, name);
        const QString id = runJob(name);
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, false, QStringLiteral("open-failed")}));
        // The office was asked to load it, and said so.
        QStringList stages = stageNames(m_session->client().stageEvents(id));
        QCOMPARE(busySteps(m_session->client().stageEvents(id)).value(0), QLatin1String(LayoutProtocol::kBusyStepOpen));
        stages.removeAll(QLatin1String(LayoutProtocol::kStageBusy));
        QCOMPARE(stages, QStringList{QStringLiteral("engine")});
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/prep.json")));
        // A document it refused leaves the office for the next one.
        QVERIFY(m_session->jobs()->office()->isRunning());
    }

    // Refused before LibreOffice is asked: the office is never handed the document,
    // so nothing of it is inflated into the temporary folder.
    void refusedBeforeOpening_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("reason");
        const QString unsafe = QLatin1String(LayoutProtocol::kErrorUnsafeDocument);
        const QString openFailed = QLatin1String(LayoutProtocol::kErrorOpenFailed);
        QTest::newRow("part inflating a thousandfold") << QStringLiteral("bomb.docx") << unsafe
                                                        << QStringLiteral("declared word/document.xml");
        QTest::newRow("part inflating beyond its declared size")
            << QStringLiteral("bomb-lying.docx") << unsafe << QStringLiteral("inflates beyond its declared");
        QTest::newRow("20 000 parts") << QStringLiteral("many-parts.docx") << unsafe << QStringLiteral("parts");
        QTest::newRow("entity expansion") << QStringLiteral("entities.docx") << unsafe << QStringLiteral("declares a DTD");
        QTest::newRow("encrypted package") << QStringLiteral("encrypted.docx") << openFailed
                                           << QStringLiteral("encrypted package");
        QTest::newRow("0 bytes") << QStringLiteral("zero.docx") << openFailed << QStringLiteral("empty file");
    }
    void refusedBeforeOpening()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        QFETCH(QString, reason);
        const QString id = runJob(name);
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, false, error}));
        QVERIFY(m_session->client().stageEvents(id).isEmpty());
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/prep.json")));
        // The reason stands in the log beside the code.
        const QStringList log = prepLogMessages();
        QVERIFY2(std::any_of(log.cbegin(), log.cend(),
                             [&](const QString &line) {
                                 return line.startsWith(QStringLiteral("[prep] %1 stderr tail: document refused: ").arg(id))
                                        && line.contains(reason);
                             }),
                 qPrintable(log.join(QLatin1Char('\n'))));
        // Nothing larger than the documents themselves anywhere in the temporary folder.
        QDirIterator files(QDir::tempPath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QVERIFY2(QFileInfo(path).size() < (4 << 20) || path.startsWith(LayoutSession::jobDir(id)), qPrintable(path));
        }
        // The office is left for the next job.
        QVERIFY(m_session->jobs()->office()->isRunning());
    }

    // An .odt named .docx is still a document LibreOffice can print: laid out after
    // a conversion, as any other format.
    void odtNamedDocx()
    {
        QVERIFY(QFile::copy(m_dir.filePath(QStringLiteral("breaks.odt")), m_dir.filePath(QStringLiteral("odt.docx"))));
        const QString id = runJob(QStringLiteral("odt.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        QVERIFY(stageNames(m_session->client().stageEvents(id)).contains(QStringLiteral("convert")));
        const QJsonObject summary = QJsonDocument::fromJson(readFile(LayoutSession::jobDir(id) + QStringLiteral("/prep.json"))).object();
        QCOMPARE(summary.value(QStringLiteral("sourceFormat")).toString(), QStringLiteral("doc"));
        QCOMPARE(summary.value(QStringLiteral("docx")).toString(), LayoutSession::jobDir(id) + QStringLiteral("/converted.docx"));
        const QJsonObject map = QJsonDocument::fromJson(call("prepTakePagemap", id).toString().toUtf8()).object();
        QCOMPARE(map.value(QStringLiteral("totalPages")).toInt(), 4);
    }

    // The kept office crashes on loading any document with a comment (LibreOffice
    // 7.4, headless, over UNO), although it prints it: tried once more in a fresh
    // office, then from a copy without the comments, and the map is the document's.
    void crashingDocumentTakesAnotherRoad()
    {
        QSignalSpy starts(m_session->jobs()->office(), &OfficeProcess::started);
        const QString id = runJob(QStringLiteral("comment.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        const QJsonObject map = QJsonDocument::fromJson(call("prepTakePagemap", id).toString().toUtf8()).object();
        const QJsonArray paragraphs = map.value(QStringLiteral("paragraphs")).toArray();
        QCOMPARE(paragraphs.size(), 302);
        QCOMPARE(paragraphs.first().toArray(), QJsonDocument::fromJson("[1,1]").array());
        QVERIFY(map.value(QStringLiteral("totalPages")).toInt() >= 5);
        QCOMPARE(paragraphs.last().toArray().at(1).toInt(), map.value(QStringLiteral("totalPages")).toInt());
        QStringList roads;
        for (const QString &line : prepLogMessages())
            if (line.startsWith(QStringLiteral("[prep] %1 office crashed").arg(id))
                || line.startsWith(QStringLiteral("[prep] %1 ended on road").arg(id)))
                roads << line;
        if (roads.isEmpty())
            QSKIP("this LibreOffice does not crash on comments");
        // The roads in their order, as far as the office kept crashing (so far, on
        // every run: both), and the job's end on the last of them.
        QStringList expected;
        const int taken = int(roads.size()) - 1;
        QVERIFY(taken >= 1 && taken < int(std::size(LayoutProtocol::kOfficeRoads)));
        for (int road = 1; road <= taken; ++road)
            expected << QStringLiteral("[prep] %1 office crashed, road %2")
                            .arg(id, QLatin1String(LayoutProtocol::kOfficeRoads[road]));
        expected << QStringLiteral("[prep] %1 ended on road %2").arg(id, QLatin1String(LayoutProtocol::kOfficeRoads[taken]));
        QCOMPARE(roads, expected);
        // A fresh office for each road after the first; nothing of the copy stays.
        QVERIFY(starts.size() >= 1 + taken);
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/.open")));
        // The office that took the reduced copy goes on with the next job.
        const qint64 pid = m_session->jobs()->office()->processId();
        const QString next = runJob(QStringLiteral("breaks.docx"));
        QCOMPARE(finishedOf(next).value(2).toBool(), true);
        QCOMPARE(m_session->jobs()->office()->processId(), pid);
        // Of the three offices nothing stays in the temporary folder once the client has gone.
        m_session->closeWindow();
        QVERIFY(!processAlive(pid));
        QCOMPARE(QDir(QDir::tempPath()).entryList({QStringLiteral("lu*")}, QDir::AllEntries | QDir::Hidden),
                 QStringList());
        QVERIFY(QDir(OfficeProcess::profileRoot()).isEmpty());
    }

    // A picture linked to an address: LibreOffice by itself fetches it; laying the
    // document out makes no connection to it.
    void linkedPictureNotFetched_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("relationship to an outside target") << QStringLiteral("linked.docx");
        QTest::newRow("ODF picture with an address") << QStringLiteral("linked.odt");
    }
    void linkedPictureNotFetched()
    {
        QFETCH(QString, name);
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        int connections = 0;
        connect(&listener, &QTcpServer::newConnection, &listener, [&] {
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                ++connections;
                socket->abort();
                socket->deleteLater();
            }
        });
        const QString folder = m_dir.filePath(QStringLiteral("linked-") + name);
        const Ran made = runPython({kDocs, folder, QStringLiteral("linked"),
                                    QStringLiteral("127.0.0.1:%1").arg(listener.serverPort()),
                                    m_dir.filePath(QStringLiteral("breaks.odt"))});
        QVERIFY2(made.exitCode == 0, made.err);
        const QString document = folder + QLatin1Char('/') + name;

        const QString id = m_session->launch(name, readFile(document));
        QVERIFY(!id.isEmpty());
        QVERIFY(m_session->client().waitFinished(id, kJobWaitMs));
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        QCoreApplication::processEvents();
        QCOMPARE(connections, 0);

        // The same document opened by LibreOffice alone, with the listener answering.
        QProcess reference;
        reference.start(kPython, {kTool, QStringLiteral("convert"), OfficeProcess::findOffice(),
                                  folder + QStringLiteral("/profile"), QStringLiteral("pdf"), document,
                                  folder + QStringLiteral("/linked.pdf")});
        QTRY_VERIFY_WITH_TIMEOUT(reference.state() == QProcess::NotRunning, 180000);
        QVERIFY2(reference.exitCode() == 0, reference.readAllStandardError().constData());
        QVERIFY(connections > 0);
    }

    void tablesNested50Deep()
    {
        const QString id = runJob(QStringLiteral("nested50.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        const QJsonObject map = QJsonDocument::fromJson(call("prepTakePagemap", id).toString().toUtf8()).object();
        // Each level's text and the paragraph a cell needs after its table, and one after all.
        QCOMPARE(map.value(QStringLiteral("paragraphs")).toArray().size(), 100);
        QVERIFY(map.value(QStringLiteral("totalPages")).toInt() >= 1);
    }

    // A macro bound to the document's opening, loading and layout events runs
    // nowhere in a layout job, whereas called by name it does its work.
    void macroNotRun()
    {
        const QString marker = m_dir.filePath(QStringLiteral("macro.odt.ran"));
        const QString id = runJob(QStringLiteral("macro.odt"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        QVERIFY(!QFileInfo::exists(marker));

        const Ran called = runPython({kTool, QStringLiteral("convert"), OfficeProcess::findOffice(),
                                      m_dir.filePath(QStringLiteral("macro-profile")), QStringLiteral("run-macro"),
                                      m_dir.filePath(QStringLiteral("macro.odt")), QStringLiteral("-")});
        QVERIFY2(called.exitCode == 0, called.err);
        QVERIFY(QFileInfo::exists(marker));
    }

    void noLibreOffice()
    {
        const QString empty = m_dir.filePath(QStringLiteral("empty-bin"));
        QVERIFY(QDir().mkpath(empty));
        qputenv("PATH", QFile::encodeName(empty));
        const QString id = runJob(QStringLiteral("breaks.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, false, QStringLiteral("no-engine")}));
        QVERIFY(!m_session->jobs()->office()->isRunning());
    }

    // Installed (found on the search path) but cannot be started.
    void officeCannotStart()
    {
        const QString bin = m_dir.filePath(QStringLiteral("broken-bin"));
        QVERIFY(writeFile(bin + QStringLiteral("/soffice"), "not a program"));
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/soffice"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin));
        const QString id = runJob(QStringLiteral("breaks.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, false, QStringLiteral("engine-busy")}));
        QVERIFY(!m_session->jobs()->office()->isRunning());
    }

    void keptBetweenJobsAndEndedWithTheClient()
    {
        QSignalSpy starts(m_session->jobs()->office(), &OfficeProcess::started);
        const QString first = runJob(QStringLiteral("breaks.docx"));
        QVERIFY(!first.isEmpty());
        const qint64 pid = m_session->jobs()->office()->processId();
        QVERIFY(pid > 0);
        const int startsForFirst = starts.size(); // a new profile restarts once
        const QString second = runJob(QStringLiteral("sections.docx"));
        QVERIFY(!second.isEmpty());
        QCOMPARE(finishedOf(second).value(2).toBool(), true);
        QCOMPARE(starts.size(), startsForFirst);
        QCOMPARE(m_session->jobs()->office()->processId(), pid);

        m_session->closeWindow();
        QVERIFY(!processAlive(pid));
    }

    // A client killed while its office runs leaves the office's profile folder, and
    // where the system does not end the office with it, the office. The next client
    // removes both before its first office starts; another living client's stay.
    void leftoversOfAKilledClientSwept()
    {
        const auto owner = [](QProcess &process, qint64 &officePid, QString &dir) {
            process.start(QStringLiteral(ORVEX_OFFICE_OWNER));
            if (!process.waitForReadyRead(kJobWaitMs))
                return false;
            const QStringList line = QString::fromLocal8Bit(process.readLine()).trimmed().split(QLatin1Char(' '));
            officePid = line.value(0).toLongLong();
            dir = line.value(1);
            return officePid > 0 && QFileInfo(dir).isDir();
        };
        QProcess killed;
        QProcess living;
        qint64 killedOffice = 0;
        qint64 livingOffice = 0;
        QString killedDir;
        QString livingDir;
        // The office a client's folder records (again after the restart of a new profile).
        const auto recorded = [](const QString &dir) {
            return readFile(dir + QStringLiteral("/office.pid")).trimmed().toLongLong();
        };
        QVERIFY(owner(killed, killedOffice, killedDir));
        QVERIFY(owner(living, livingOffice, livingDir));
        killed.kill();
        QVERIFY(killed.waitForFinished(kJobWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(killedOffice) && !processAlive(recorded(killedDir)), kJobWaitMs);
        QVERIFY(QFileInfo(killedDir).isDir());
        QVERIFY(QFileInfo::exists(killedDir + QStringLiteral(".lock")));

        // An office that outlived its client, on the client's folder and recorded there.
        QProcess outlived;
        const QStringList arguments{QStringLiteral("--headless"), QStringLiteral("--invisible"),
                                    QStringLiteral("--norestore"), QStringLiteral("--nolockcheck"),
                                    QStringLiteral("--accept=pipe,name=orvex_outlived_%1;urp;").arg(QFileInfo(killedDir).fileName()),
                                    QStringLiteral("-env:UserInstallation=")
                                        + QUrl::fromLocalFile(killedDir).toString(QUrl::FullyEncoded)};
        // A new profile asks to be started again once it is set up.
        for (int start = 0; start < 3 && outlived.state() == QProcess::NotRunning; ++start) {
            outlived.start(OfficeProcess::findOffice(), arguments);
            QVERIFY(outlived.waitForStarted());
            if (outlived.waitForFinished(3000) && outlived.exitCode() != 81)
                break;
        }
        QCOMPARE(outlived.state(), QProcess::Running);
        QVERIFY(writeFile(killedDir + QStringLiteral("/office.pid"), QByteArray::number(outlived.processId())));

        const QString id = runJob(QStringLiteral("breaks.docx"));
        QCOMPARE(finishedOf(id).value(2).toBool(), true);
        // The killed client's office was ended (killed: it did not end by itself)
        // and its folder and lock file removed.
        QTRY_COMPARE_WITH_TIMEOUT(outlived.state(), QProcess::NotRunning, kJobWaitMs);
        QCOMPARE(outlived.exitStatus(), QProcess::CrashExit);
        QVERIFY(!QFileInfo::exists(killedDir));
        QVERIFY(!QFileInfo::exists(killedDir + QStringLiteral(".lock")));
        const QString killedName = QFileInfo(killedDir).fileName();
        QVERIFY(prepLogMessages().contains(
            QStringLiteral("[prep] office leftovers of an ended client removed: %1").arg(killedName)));
        // The living client's folder and office are its own.
        QVERIFY(QFileInfo(livingDir).isDir());
        QTRY_VERIFY_WITH_TIMEOUT(processAlive(recorded(livingDir)), kJobWaitMs);
        QCOMPARE(m_session->jobs()->office()->sweepLeftovers(), 0);
        QVERIFY(QFileInfo(livingDir).isDir());
        QTRY_VERIFY_WITH_TIMEOUT(processAlive(recorded(livingDir)), kJobWaitMs);
        livingOffice = recorded(livingDir);

        // Once that one is killed too, its folder goes as well.
        living.kill();
        QVERIFY(living.waitForFinished(kJobWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(livingOffice) && !processAlive(recorded(livingDir)), kJobWaitMs);
        QCOMPARE(m_session->jobs()->office()->sweepLeftovers(), 1);
        QVERIFY(!QFileInfo::exists(livingDir));
        QVERIFY(QFileInfo(m_session->jobs()->office()->profileDir()).isDir());
    }

    void endedWhenIdle()
    {
        LayoutTimings timings;
        timings.officeIdleLimitMs = 300;
        QVERIFY(openSession(timings));
        const QString id = runJob(QStringLiteral("breaks.docx"));
        QVERIFY(!id.isEmpty());
        const qint64 pid = m_session->jobs()->office()->processId();
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);
        QVERIFY(!m_session->jobs()->office()->isRunning());
        // The next job starts it again.
        const QString next = runJob(QStringLiteral("sections.docx"));
        QCOMPARE(finishedOf(next).value(2).toBool(), true);
    }

    void endedWithARemovedJob()
    {
        const QString id = m_session->launch(QStringLiteral("hundred.docx"), readFile(m_dir.filePath(QStringLiteral("hundred.docx"))));
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(stageNames(m_session->client().stageEvents(id)).contains(QStringLiteral("layout")), kJobWaitMs);
        const qint64 pid = m_session->jobs()->office()->processId();
        QVERIFY(pid > 0);
        call("prepCleanup", id);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);
        QVERIFY(m_session->client().finishedEvents(id).isEmpty());
    }

    void endedWithATimedOutJob()
    {
        QVERIFY(openSession(LayoutTimings{1500, 300, LayoutJobs::kCleanupWaitMs}));
        // Started beforehand, so that the limit falls inside the layout.
        QVERIFY(runJob(QStringLiteral("breaks.docx")).size());
        const qint64 pid = m_session->jobs()->office()->processId();
        const QString id = m_session->launch(QStringLiteral("hundred.docx"), readFile(m_dir.filePath(QStringLiteral("hundred.docx"))));
        QVERIFY(m_session->client().waitFinished(id, kJobWaitMs));
        const QVariantList end = finishedOf(id);
        if (end.value(2).toBool())
            QSKIP("the layout was done before the limit");
        QCOMPARE(end.value(3).toString(), QStringLiteral("排版超时"));
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);
    }

private:
    // A new session, its jobs with the given time limits; the stand-in PowerShell off the
    // search path: this machine has none.
    bool openSession(const LayoutTimings &timings = {})
    {
        const bool ready = LayoutSession::open(m_session, timings);
        restoreEnvironment();
        return ready;
    }

    QVariant call(const char *method, const QVariant &a = {}, const QVariant &b = {}, const QVariant &c = {})
    {
        QVariantList args;
        for (const QVariant &v : {a, b, c})
            if (v.isValid())
                args << v;
        return m_session->client().call(QString::fromLatin1(method), args);
    }

    // Uploads one of the documents under its own name, starts it and waits for its end.
    QString runJob(const QString &name)
    {
        const QString id = m_session->launch(name, readFile(m_dir.filePath(name)));
        if (id.isEmpty() || !m_session->client().waitFinished(id, kJobWaitMs))
            return {};
        return id;
    }

    QVariantList finishedOf(const QString &id)
    {
        const QList<QVariantList> ends = m_session->client().finishedEvents(id);
        return ends.size() == 1 ? ends.first() : QVariantList{};
    }

    void verifyAgainstPdf(const QString &docx, const QString &pdf, const QString &pagemap)
    {
        const QString mapFile = m_dir.filePath(QStringLiteral("checked-pagemap.json"));
        QVERIFY(writeFile(mapFile, pagemap.toUtf8()));
        const Ran checked = runPython({kTool, QStringLiteral("check"), docx, pdf, mapFile});
        QVERIFY2(checked.exitCode == 0, checked.err);
        const QJsonObject result = QJsonDocument::fromJson(checked.out).object();
        const QJsonArray problems = result.value(QStringLiteral("problems")).toArray();
        QVERIFY2(problems.isEmpty(), QJsonDocument(problems).toJson().left(4000).constData());
        QCOMPARE(QJsonDocument::fromJson(pagemap.toUtf8()).object().value(QStringLiteral("totalPages")).toInt(),
                 result.value(QStringLiteral("pdfPages")).toInt() - result.value(QStringLiteral("endnotePages")).toInt());
        // Most paragraphs of these documents have words of their own: the check saw them.
        QVERIFY(result.value(QStringLiteral("checked")).toInt() * 3 >= result.value(QStringLiteral("paragraphs")).toInt());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<LayoutSession> m_session;
};

QTEST_MAIN(TestLayoutOffice)
#include "tst_layoutoffice.moc"
