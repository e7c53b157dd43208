// The LibreOffice layout engine for real, through the bridge: documents written by
// python-docx and by LibreOffice itself, page maps compared with known answers or
// with LibreOffice's own PDF export of the same document, the failures a page can
// meet, and the soffice process kept between jobs.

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
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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

// Whether the stages came in the protocol's order (each may repeat, some are missing).
bool inProtocolOrder(const QStringList &names)
{
    qsizetype at = 0;
    for (const QString &name : names) {
        while (at < qsizetype(std::size(LayoutProtocol::kStages))
               && name != QLatin1String(LayoutProtocol::kStages[at].name))
            ++at;
        if (at == qsizetype(std::size(LayoutProtocol::kStages)))
            return false;
    }
    return true;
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
        task("doc", QStringLiteral("mixed.docx"), QStringLiteral("mixed.doc"));
        task("pdf", QStringLiteral("mixed.doc"), QStringLiteral("mixed.doc.pdf"));
        task("encrypt", QStringLiteral("breaks.docx"), QStringLiteral("encrypted.doc"));
        const Ran converted = runPython(convert, 180000);
        QVERIFY2(converted.exitCode == 0, converted.err);
        for (const char *name : {"mixed.pdf", "hundred.pdf", "mixed.doc", "mixed.doc.pdf", "encrypted.doc"})
            QVERIFY2(QFileInfo(m_dir.filePath(QString::fromLatin1(name))).size() > 0, name);
    }
    void cleanupTestCase() { restoreEnvironment(); }

    void init()
    {
        QVERIFY(LayoutSession::open(m_session));
        // The stand-in PowerShell off the search path: this machine has none.
        restoreEnvironment();
    }
    void cleanup() { m_session.reset(); }

    void knownAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("page breaks, heading, Chinese") << QStringLiteral("breaks.docx");
        QTest::newRow("next-page and continuous sections") << QStringLiteral("sections.docx");
        QTest::newRow("empty document") << QStringLiteral("empty.docx");
    }
    void knownAnswers()
    {
        QFETCH(QString, name);
        const QString id = runJob(name);
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        QCOMPARE(call("prepEngine", id).toString(), QLatin1String(LayoutProtocol::kEngineLibreOffice));
        const QStringList stages = stageNames(m_session->client().stageEvents(id));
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

        // One progress line per 400 paragraphs, in the protocol's order.
        const QList<QVariantList> stages = m_session->client().stageEvents(id);
        QVERIFY(inProtocolOrder(stageNames(stages)));
        const int paragraphs = map.value(QStringLiteral("paragraphs")).toArray().size();
        QCOMPARE(stageNames(stages).count(QStringLiteral("progress")), paragraphs / 400);
        if (paragraphs >= 400)
            QVERIFY(stages.contains(QVariantList{QStringLiteral("stage"), id, QStringLiteral("progress"),
                                                 QStringLiteral("done=400 total=%1").arg(paragraphs)}));
    }

    void docConvertedAndReadBack()
    {
        const QString id = runJob(QStringLiteral("mixed.doc"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id).value(2).toBool(), true);
        QVERIFY(stageNames(m_session->client().stageEvents(id)).contains(QStringLiteral("convert")));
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
        QCOMPARE(stageNames(m_session->client().stageEvents(id)), QStringList{QStringLiteral("engine")});
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/prep.json")));
        // A document it refused leaves the office for the next one.
        QVERIFY(m_session->jobs()->office()->isRunning());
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

    void endedWhenIdle()
    {
        m_session->jobs()->setOfficeIdleLimitForTest(300);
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
        m_session->jobs()->setTimeLimitsForTest(1500, 300, LayoutJobs::kCleanupWaitMs);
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
                 result.value(QStringLiteral("pdfPages")).toInt());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<LayoutSession> m_session;
};

QTEST_MAIN(TestLayoutOffice)
#include "tst_layoutoffice.moc"
