// The LibreOffice layout engine for real, through the bridge: documents written by
// python-docx and by LibreOffice itself, page maps compared with known answers or
// with LibreOffice's own PDF export of the same document, the failures a page can
// meet, hostile documents, and the soffice process kept between jobs.

#include "layout/LayoutJobs.h"
#include "layout/LayoutProtocol.h"
#include "layout/OfficeProcess.h"
#include "layout/OfficeSandbox.h"
#include "platform/NetworkIsolation.h"
#include "tests/layout/LayoutSession.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/TestApp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QTest>
#include <QUrl>

#include <memory>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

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

// runPython with the event loop running meanwhile: a listener of the test's own
// answers what the program makes reach it.
Ran runPythonLive(const QStringList &args, int timeoutMs = 180000)
{
    Ran ran;
    QProcess process;
    process.start(kPython, args);
    QElapsedTimer waited;
    waited.start();
    while (process.state() != QProcess::NotRunning && waited.elapsed() < timeoutMs)
        QTest::qWait(20);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return ran;
    }
    if (process.exitStatus() != QProcess::NormalExit)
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

// A host on a loopback address of its own that accepts connections and, holding,
// never answers (a document's fetch then waits as long as the office lets it);
// otherwise it closes each connection once its first line has come. It counts
// connections and keeps their first lines (the paths name the documents).
class Listener : public QObject
{
public:
    bool listen() { return m_server.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0); }
    QString address() const { return QStringLiteral("127.0.0.2:%1").arg(m_server.serverPort()); }
    quint16 port() const { return m_server.serverPort(); }
    void reset(bool hold)
    {
        m_hold = hold;
        connections = 0;
        requests.clear();
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_held))
            if (socket)
                socket->abort();
        m_held.clear();
    }
    Listener()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                m_held << socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    if (!socket->canReadLine())
                        return;
                    requests << QString::fromLatin1(socket->readLine()).trimmed();
                    if (!m_hold)
                        socket->abort();
                });
            }
        });
    }

    int connections = 0;
    QStringList requests;

private:
    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_held;
    bool m_hold = true;
};

// What the office's processes try on the network, seen by strace attached to them
// for a while: connections to an address, and name look-ups (to a name server's
// port, or through a name service cache's socket). Tries only: whether one got
// out, the listener and the name server stand-in say (inside a namespace of its
// own a connection to a loopback address may well seem to begin).
struct NetworkUse
{
    int attempts = 0;
    int lookups = 0;
};

class OfficeTrace
{
public:
    // Attaches to the process and every process below it.
    bool start(qint64 pid, const QString &output)
    {
        m_output = output;
        QStringList arguments{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"),
                              QStringLiteral("trace=connect,sendto,sendmsg,sendmmsg"), QStringLiteral("-e"),
                              QStringLiteral("signal=none"), QStringLiteral("-o"), output};
        const QList<qint64> pids = withDescendants(pid);
        for (const qint64 each : pids)
            arguments << QStringLiteral("-p") << QString::number(each);
        m_strace.start(QStringLiteral("strace"), arguments);
        if (!m_strace.waitForStarted())
            return false;
        // Attached once every process names its tracer.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            if (std::all_of(pids.cbegin(), pids.cend(), [](qint64 each) { return tracerOf(each) != 0; }))
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    NetworkUse finish()
    {
        m_strace.terminate();
        m_strace.waitForFinished(10000);
        NetworkUse use;
        static const QRegularExpression inet(QStringLiteral("sa_family=AF_INET6?\\b"));
        static const QRegularExpression dns(QStringLiteral("htons\\(53\\)"));
        for (const QString &line : QString::fromUtf8(readFile(m_output)).split(QLatin1Char('\n'))) {
            if (dns.match(line).hasMatch() || line.contains(QLatin1String("nscd"))
                || line.contains(QLatin1String("io.systemd.Resolve")))
                ++use.lookups;
            else if (line.contains(QLatin1String("connect(")) && inet.match(line).hasMatch())
                ++use.attempts;
        }
        return use;
    }

    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty(); }

private:
    static qint64 tracerOf(qint64 pid)
    {
        for (const QByteArray &line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
            if (line.startsWith("TracerPid:"))
                return line.mid(10).trimmed().toLongLong();
        return -1;
    }

    static QList<qint64> withDescendants(qint64 root)
    {
        QMultiHash<qint64, qint64> children;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number)
                continue;
            const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1)
                children.insert(fields.at(1).toLongLong(), pid);
        }
        QList<qint64> all{root};
        for (qsizetype k = 0; k < all.size(); ++k)
            all << children.values(all.at(k));
        return all;
    }

    QProcess m_strace;
    QString m_output;
};

// The probe run inside an isolation: a connection to the listener, a datagram to the
// name server stand-in, and a name look-up; prints what came of each.
#ifdef Q_OS_UNIX
constexpr uid_t kOtherUser = 4242;
#endif

const char kNetworkProbe[] = R"(
import os, socket, sys
host, tcp, udp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = []
try:
    socket.create_connection((host, tcp), timeout=5).close(); out.append("tcp=connected")
except OSError as e:
    out.append("tcp=failed")
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x06canary\x05orvex\x07example\x00\x00\x01\x00\x01", (host, udp)); out.append("udp=sent")
except OSError as e:
    out.append("udp=failed")
try:
    socket.getaddrinfo("canary.orvex.example", 80); out.append("name=resolved")
except socket.gaierror as e:
    out.append("name=%d" % e.errno)
out.append("uid=%d" % os.getuid())
print(" ".join(out))
)";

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
        QVERIFY(seedOfficeProfile(m_dir.filePath(QStringLiteral("tool-profile"))));
        const auto task = [&](const char *what, const QString &from, const QString &to) {
            convert << QString::fromLatin1(what) << m_dir.filePath(from) << m_dir.filePath(to);
        };
        task("pdf", QStringLiteral("mixed.docx"), QStringLiteral("mixed.pdf"));
        task("pdf", QStringLiteral("hundred.docx"), QStringLiteral("hundred.pdf"));
        task("pdf", QStringLiteral("fields.docx"), QStringLiteral("fields.pdf"));
        task("pdf", QStringLiteral("endnote.docx"), QStringLiteral("endnote.pdf"));
        task("pdf", QStringLiteral("framed.docx"), QStringLiteral("framed.pdf"));
        task("pdf", QStringLiteral("tracked.docx"), QStringLiteral("tracked.pdf"));
        task("doc", QStringLiteral("mixed.docx"), QStringLiteral("mixed.doc"));
        task("pdf", QStringLiteral("mixed.doc"), QStringLiteral("mixed.doc.pdf"));
        task("encrypt", QStringLiteral("breaks.docx"), QStringLiteral("encrypted.doc"));
        task("odt", QStringLiteral("breaks.docx"), QStringLiteral("breaks.odt"));
        task("macro", QStringLiteral("breaks.docx"), QStringLiteral("macro.odt"));
        task("doc-own", QStringLiteral("comment.docx"), QStringLiteral("comment.doc"));
        task("odt-own", QStringLiteral("comment.docx"), QStringLiteral("comment.odt"));
        const Ran converted = runPython(convert, 180000);
        QVERIFY2(converted.exitCode == 0, converted.err);
        for (const char *name : {"mixed.pdf", "hundred.pdf", "fields.pdf", "endnote.pdf", "framed.pdf", "tracked.pdf",
                                 "mixed.doc", "mixed.doc.pdf",
                                 "encrypted.doc", "breaks.odt", "macro.odt", "comment.doc", "comment.odt"})
            QVERIFY2(QFileInfo(m_dir.filePath(QString::fromLatin1(name))).size() > 0, name);

        // One document per way a document was seen to reach the network or hold the
        // office, all naming the listener's address.
        QVERIFY(m_listener.listen());
        m_listener.reset(false);
        const Ran vectors = runPython({kDocs, m_dir.path(), QStringLiteral("vectors"), m_listener.address(),
                                       m_dir.filePath(QStringLiteral("breaks.odt"))});
        QVERIFY2(vectors.exitCode == 0, vectors.err);
        const Ran word97 = runPythonLive({kTool, QStringLiteral("convert"), OfficeProcess::findOffice(),
                                      m_dir.filePath(QStringLiteral("word97-profile")), QStringLiteral("doc"),
                                      m_dir.filePath(QStringLiteral("include.rtf")),
                                      m_dir.filePath(QStringLiteral("include97.doc")), QStringLiteral("doc"),
                                      m_dir.filePath(QStringLiteral("unneutralised.docx")),
                                      m_dir.filePath(QStringLiteral("linked97.doc"))},
                                     180000);
        QVERIFY2(word97.exitCode == 0, word97.err);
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
        QTest::newRow("endnote on a page of its own, marked") << QStringLiteral("endnote.docx");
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
        // LibreOffice's own page for the endnote is a page of the map.
        QTest::newRow("endnote") << QStringLiteral("endnote.docx") << 2;
        // A cover page of 20 framed paragraphs, which LibreOffice takes out of the body.
        QTest::newRow("framed cover") << QStringLiteral("framed.docx") << 5;
        // A deleted paragraph, an inserted one and a deleted row, three times.
        QTest::newRow("tracked changes") << QStringLiteral("tracked.docx") << 5;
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
        // Only a word-processing document reaches the office, whatever its name says.
        QTest::newRow("random bytes named .docx") << QStringLiteral("noise.docx") << openFailed
                                                  << QStringLiteral("not a word-processing document");
        QTest::newRow("truncated zip") << QStringLiteral("truncated.docx") << openFailed
                                       << QStringLiteral("not a word-processing document");
        QTest::newRow("HTML named .docx") << QStringLiteral("html.docx") << openFailed
                                          << QStringLiteral("not a word-processing document");
        QTest::newRow("10 000 nested tables") << QStringLiteral("nested10000.docx") << unsafe
                                              << QStringLiteral("tables nested more than");
        QTest::newRow("50 000 drawings") << QStringLiteral("drawings50k.docx") << unsafe
                                         << QStringLiteral("drawings");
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

    // A document with comments, in each format: the office without a user interface
    // aborts when a view of it builds the comments' margin windows. Laid out in the
    // kept office on the first road, which goes on with the next job; a converted
    // .docx keeps the comment.
    void commentsOnTheKeptRoad_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow(".docx") << QStringLiteral("comment.docx");
        QTest::newRow(".doc") << QStringLiteral("comment.doc");
        QTest::newRow(".odt") << QStringLiteral("comment.odt");
    }
    void commentsOnTheKeptRoad()
    {
        QFETCH(QString, name);
        QVERIFY(!runJob(QStringLiteral("breaks.docx")).isEmpty());
        const qint64 pid = m_session->jobs()->office()->processId();
        QSignalSpy starts(m_session->jobs()->office(), &OfficeProcess::started);
        const QString id = runJob(name);
        QVERIFY(!id.isEmpty());
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, true, QString()}));
        const QJsonObject map = QJsonDocument::fromJson(call("prepTakePagemap", id).toString().toUtf8()).object();
        const QJsonArray paragraphs = map.value(QStringLiteral("paragraphs")).toArray();
        QVERIFY(paragraphs.size() >= 302);
        QCOMPARE(paragraphs.first().toArray(), QJsonDocument::fromJson("[1,1]").array());
        QVERIFY(map.value(QStringLiteral("totalPages")).toInt() >= 5);
        for (const QString &line : prepLogMessages())
            QVERIFY2(!line.startsWith(QStringLiteral("[prep] %1 office crashed").arg(id)), qPrintable(line));
        QCOMPARE(starts.size(), 0);
        QCOMPARE(m_session->jobs()->office()->processId(), pid);
        if (!name.endsWith(QLatin1String(".docx"))) {
            const QString converted = LayoutSession::jobDir(id) + QStringLiteral("/converted.docx");
            const Ran listed = runPython({QStringLiteral("-c"),
                                          QStringLiteral("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1])"
                                                         ".read('word/comments.xml').decode())"),
                                          converted});
            QVERIFY2(listed.out.contains("A remark"), listed.err.constData());
        }
        const QString next = runJob(QStringLiteral("sections.docx"));
        QCOMPARE(finishedOf(next).value(2).toBool(), true);
        QCOMPARE(m_session->jobs()->office()->processId(), pid);
    }

    // An office that crashes on a document on the kept and the fresh road (ended
    // while it loads it): on the last road a .doc or .odt is converted by a one-shot
    // office inside the kept one's isolation, and its reduced copy laid out.
    void crashingDocumentConvertedOnce_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow(".doc") << QStringLiteral("comment.doc");
        QTest::newRow(".odt") << QStringLiteral("comment.odt");
    }
    void crashingDocumentConvertedOnce()
    {
        QFETCH(QString, name);
        QVERIFY(!runJob(QStringLiteral("breaks.docx")).isEmpty());
        if (m_session->jobs()->office()->isolation() == OfficeSandbox::Kind::None)
            QSKIP("no isolation for the office on this machine: there is no one-shot office");
        QString id;
        int engines = 0;
        int crashed = 0;
        bool elsewhere = false; // the program on the last road is in a network of its own
        bool opened = false;
        bool convertedFirst = false;
        QObject context;
        connect(m_session->jobs(), &LayoutJobs::prepStage, &context,
                [&](const QString &jobId, const QString &stage, const QString &) {
                    if (stage == QLatin1String("engine"))
                        ++engines;
                    if (stage == QLatin1String("busy") && crashed < engines && engines <= 2) {
                        ++crashed;
                        ::kill(pid_t(m_session->jobs()->office()->processId()), SIGKILL);
                    }
                    if (stage == QLatin1String("busy") && engines == 3)
                        opened = true;
                    // Converted before the kept office opens anything (its own
                    // conversion comes after it has opened the document).
                    if (stage == QLatin1String("convert") && engines == 3 && !opened) {
                        convertedFirst = true;
                        elsewhere = programInAnotherNetwork(jobId);
                    }
                });
        id = runJob(name);
        QVERIFY(!id.isEmpty());
        QCOMPARE(crashed, 2);
        const QStringList log = prepLogMessages();
        QVERIFY2(finishedOf(id) == (QVariantList{QStringLiteral("finished"), id, true, QString()}),
                 qPrintable(log.join(QLatin1Char('\n')).right(3000)));
        QVERIFY(log.contains(QStringLiteral("[prep] %1 office crashed, road reduced").arg(id)));
        QVERIFY(log.contains(QStringLiteral("[prep] %1 ended on road reduced").arg(id)));
        QVERIFY(stageNames(m_session->client().stageEvents(id)).contains(QStringLiteral("convert")));
        QVERIFY(convertedFirst);
        QVERIFY(elsewhere);
        const QJsonObject summary =
            QJsonDocument::fromJson(readFile(LayoutSession::jobDir(id) + QStringLiteral("/prep.json"))).object();
        QCOMPARE(summary.value(QStringLiteral("sourceFormat")).toString(), QStringLiteral("doc"));
        QCOMPARE(summary.value(QStringLiteral("docx")).toString(), LayoutSession::jobDir(id) + QStringLiteral("/converted.docx"));
        const QJsonObject map = QJsonDocument::fromJson(call("prepTakePagemap", id).toString().toUtf8()).object();
        const QJsonArray paragraphs = map.value(QStringLiteral("paragraphs")).toArray();
        QVERIFY(paragraphs.size() >= 302);
        QVERIFY(map.value(QStringLiteral("totalPages")).toInt() >= 5);
        // Nothing of the one-shot office is left in the job folder.
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/.one-shot")));
        const QString next = runJob(QStringLiteral("sections.docx"));
        QCOMPARE(finishedOf(next).value(2).toBool(), true);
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

    // Every way a document was seen to reach the network, through the client, with
    // the listener holding whatever reaches it: what the job ends with, and nothing
    // from the office's processes gets out (strace on them, the listener); the
    // office goes on with the next job.
    void documentsReachNoNetwork_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        const QString openFailed = QLatin1String(LayoutProtocol::kErrorOpenFailed);
        const QString unsafe = QLatin1String(LayoutProtocol::kErrorUnsafeDocument);
        // Binary formats reach the office as they are: only its isolation keeps them in.
        QTest::newRow("Word 97 .doc with INCLUDEPICTURE \\d") << QStringLiteral("include97.doc") << QString();
        QTest::newRow("RTF with INCLUDEPICTURE \\d") << QStringLiteral("include.rtf") << QString();
        // Its .docx for the page, written by the office, would name the picture's address.
        QTest::newRow("Word 97 .doc with a linked picture") << QStringLiteral("linked97.doc") << QString();
        QTest::newRow("HTML named .docx") << QStringLiteral("html.docx") << openFailed;
        QTest::newRow(".docx embedded as an object in a .docx") << QStringLiteral("embedded.docx") << QString();
        QTest::newRow("ODF links spelt as XML allows, in the header") << QStringLiteral("spellings.odt") << QString();
        QTest::newRow("picture by a relationship of type hyperlink") << QStringLiteral("hyperlink-type.docx")
                                                                      << QString();
        QTest::newRow("bad CRC on an unused part: never the original") << QStringLiteral("crc.docx") << openFailed;
        QTest::newRow("10 000 nested tables") << QStringLiteral("nested10000.docx") << unsafe;
        QTest::newRow("50 000 drawings") << QStringLiteral("drawings50k.docx") << unsafe;
    }
    void documentsReachNoNetwork()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        if (!OfficeTrace::available())
            QSKIP("strace is not installed");
        // The office runs before the document comes, so that the trace sees all of it.
        QCOMPARE(finishedOf(runJob(QStringLiteral("breaks.docx"))).value(2).toBool(), true);
        QVERIFY(m_session->jobs()->office()->isolation() != OfficeSandbox::Kind::None);
        m_listener.reset(true);
        OfficeTrace trace;
        QVERIFY(trace.start(m_session->jobs()->office()->processId(), m_dir.filePath(name + QStringLiteral(".strace"))));
        QElapsedTimer took;
        took.start();
        const QString id = runJob(name);
        const qint64 ms = took.elapsed();
        QVERIFY(!id.isEmpty());
        const NetworkUse use = trace.finish();
        QCoreApplication::processEvents();
        qInfo("vector %s: %s, %d connections at the listener, %d connection attempts, %d look-ups, %lld ms",
              qPrintable(name), error.isEmpty() ? "laid out" : qPrintable(error), m_listener.connections,
              use.attempts, use.lookups, ms);
        QCOMPARE(finishedOf(id), (QVariantList{QStringLiteral("finished"), id, error.isEmpty(), error}));
        QCOMPARE(m_listener.connections, 0);
        // Nothing even tried: what the copy points nowhere, the office does not ask
        // for, isolated or not.
        if (!name.endsWith(QLatin1String(".doc")) && !name.endsWith(QLatin1String(".rtf"))) {
            QCOMPARE(use.attempts, 0);
            QCOMPARE(use.lookups, 0);
        }
        // The .docx the page reads back names no outside target either.
        const QString converted = LayoutSession::jobDir(id) + QStringLiteral("/converted.docx");
        if (QFileInfo::exists(converted)) {
            const Ran listed = runPython({QStringLiteral("-c"),
                                          QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                                         "sys.stdout.buffer.write(b''.join(z.read(n) for n in z.namelist()))"),
                                          converted});
            QCOMPARE(listed.exitCode, 0);
            QVERIFY(!listed.out.contains(m_listener.address().toLatin1()));
            QVERIFY(!listed.out.contains("127.0.0.2"));
        }
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/.open")));
        const QString next = runJob(QStringLiteral("breaks.docx"));
        QCOMPARE(finishedOf(next).value(2).toBool(), true);
    }

    // The same documents opened by LibreOffice alone: which of them reach the
    // listener there (what the client keeps them from).
    void documentsReachTheNetworkWithoutTheClient()
    {
        m_listener.reset(false);
        QStringList convert{kTool, QStringLiteral("convert"), OfficeProcess::findOffice(),
                            m_dir.filePath(QStringLiteral("alone-profile"))};
        const QStringList names{QStringLiteral("include97.doc"), QStringLiteral("include.rtf"),
                                QStringLiteral("embedded.docx"), QStringLiteral("spellings.odt"),
                                QStringLiteral("hyperlink-type.docx"), QStringLiteral("unneutralised.docx")};
        for (const QString &name : names)
            convert << QStringLiteral("pdf") << m_dir.filePath(name) << m_dir.filePath(name + QStringLiteral(".alone.pdf"));
        const Ran alone = runPythonLive(convert, 300000);
        QVERIFY2(alone.exitCode == 0, alone.err);
        for (const QString &name : names) {
            const QString stem = QFileInfo(name).completeBaseName();
            const QString vector = stem == QLatin1String("include97") ? QStringLiteral("include")
                                   : stem == QLatin1String("spellings") ? QStringLiteral("odf")
                                                                        : stem;
            const auto count = std::count_if(m_listener.requests.cbegin(), m_listener.requests.cend(),
                                             [&](const QString &line) { return line.contains(QLatin1Char('/') + vector + QLatin1Char('/')); });
            qInfo("LibreOffice alone, %s: %d requests", qPrintable(name), int(count));
        }
        qInfo("LibreOffice alone: %d connections, requests: %s", m_listener.connections,
              qPrintable(m_listener.requests.join(QStringLiteral(" | "))));
        QVERIFY(m_listener.requests.join(QLatin1Char(' ')).contains(QStringLiteral("/unneutralised/")));
    }

    // The office has no network by construction: a document that does connect
    // (pictures linked in ways the office's own options do not stop, opened in the
    // kept office as it is, without the copy that points them nowhere) reaches
    // nothing from an isolated office; from one that is not isolated it does.
    void officeHasNoNetwork_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("logged");
        QTest::newRow("bubblewrap") << int(OfficeSandbox::Kind::Bubblewrap)
                                    << QStringLiteral("[prep] office isolated: network namespace of its own, loopback only (bubblewrap");
        QTest::newRow("unshare") << int(OfficeSandbox::Kind::Namespace)
                                 << QStringLiteral("[prep] office isolated: network namespace of its own, no interface (unshare)");
        QTest::newRow("neither: the document connects") << int(OfficeSandbox::Kind::None)
                                                        << QStringLiteral("[prep] office NOT isolated from the network");
    }
    void officeHasNoNetwork()
    {
        QFETCH(int, kind);
        QFETCH(QString, logged);
        const auto wanted = OfficeSandbox::Kind(kind);
        if (wanted != OfficeSandbox::Kind::None && OfficeSandbox::choose({wanted}).kind() != wanted)
            QSKIP("this isolation cannot be had here");
        m_session->jobs()->office()->setIsolationChoices(wanted == OfficeSandbox::Kind::None ? QList<OfficeSandbox::Kind>{}
                                                                                            : QList<OfficeSandbox::Kind>{wanted});
        QCOMPARE(finishedOf(runJob(QStringLiteral("breaks.docx"))).value(2).toBool(), true);
        QCOMPARE(m_session->jobs()->office()->isolation(), wanted);
        const QStringList log = prepLogMessages();
        QVERIFY2(std::any_of(log.cbegin(), log.cend(), [&](const QString &line) { return line.startsWith(logged); }),
                 qPrintable(log.join(QLatin1Char('\n'))));

        // Held where the office is isolated (nothing can reach it); closed where it is
        // not, so that the office is not held by it.
        m_listener.reset(wanted != OfficeSandbox::Kind::None);
        NetworkUse use;
        OfficeTrace trace;
        const bool traced = OfficeTrace::available()
                            && trace.start(m_session->jobs()->office()->processId(), m_dir.filePath(QStringLiteral("direct.strace")));
        QElapsedTimer took;
        took.start();
        const Ran loaded = runPythonLive({kTool, QStringLiteral("time-pdf"), m_session->jobs()->office()->pipeName(),
                                          m_dir.filePath(QStringLiteral("spellings.odt")),
                                          m_dir.filePath(QStringLiteral("spellings.direct.pdf"))});
        const qint64 ms = took.elapsed();
        if (traced)
            use = trace.finish();
        QCoreApplication::processEvents();
        qInfo("%s: %d connections at the listener, %d connection attempts, %d look-ups, %lld ms",
              QTest::currentDataTag(), m_listener.connections, use.attempts, use.lookups, ms);
        QVERIFY2(loaded.exitCode == 0, loaded.err);
        if (wanted == OfficeSandbox::Kind::None) {
            QVERIFY(m_listener.connections > 0);
            QVERIFY(m_listener.requests.join(QLatin1Char(' ')).contains(QStringLiteral("/odf/")));
            // What only the office can read, whose links no copy can point nowhere, it
            // is not handed; a package still is, its copy neutralised.
            m_listener.reset(false);
            const QString binary = runJob(QStringLiteral("linked97.doc"));
            QCOMPARE(finishedOf(binary), (QVariantList{QStringLiteral("finished"), binary, false,
                                                       QLatin1String(LayoutProtocol::kErrorOpenFailed)}));
            QVERIFY(m_session->client().stageEvents(binary).isEmpty());
            const QString package = runJob(QStringLiteral("hyperlink-type.docx"));
            QCOMPARE(finishedOf(package).value(2).toBool(), true);
            QCoreApplication::processEvents();
            QCOMPARE(m_listener.connections, 0);
            return;
        }
        QCOMPARE(m_listener.connections, 0);
        if (traced)
            QVERIFY(use.attempts > 0 && use.lookups > 0); // it did try: only the namespace stopped it
        QCOMPARE(finishedOf(runJob(QStringLiteral("sections.docx"))).value(2).toBool(), true);
    }

    // A program in the office's isolation, as root and as another user: a connection
    // to the listener, a datagram to a name server stand-in on the same address and a
    // name look-up all fail; outside they do not.
    void isolationHoldsForAnyUser_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("otherUser");
        QTest::newRow("bubblewrap") << int(OfficeSandbox::Kind::Bubblewrap) << false;
        QTest::newRow("unshare") << int(OfficeSandbox::Kind::Namespace) << false;
        QTest::newRow("bubblewrap, another user") << int(OfficeSandbox::Kind::Bubblewrap) << true;
        QTest::newRow("unshare, another user") << int(OfficeSandbox::Kind::Namespace) << true;
        QTest::newRow("outside") << int(OfficeSandbox::Kind::None) << false;
    }
    void isolationHoldsForAnyUser()
    {
        QFETCH(int, kind);
        QFETCH(bool, otherUser);
        const auto wanted = OfficeSandbox::Kind(kind);
        const OfficeSandbox sandbox = OfficeSandbox::choose(wanted == OfficeSandbox::Kind::None
                                                                ? QList<OfficeSandbox::Kind>{}
                                                                : QList<OfficeSandbox::Kind>{wanted});
        if (sandbox.kind() != wanted)
            QSKIP("this isolation cannot be had here");
        if (otherUser && ::geteuid() != 0)
            QSKIP("another user needs root to become");
        QUdpSocket nameServer;
        QVERIFY(nameServer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        int datagrams = 0;
        connect(&nameServer, &QUdpSocket::readyRead, &nameServer, [&] {
            while (nameServer.hasPendingDatagrams()) {
                nameServer.receiveDatagram();
                ++datagrams;
            }
        });
        m_listener.reset(false);
        QProcess probe;
        probe.setProgram(kPython);
        probe.setArguments({QStringLiteral("-c"), QString::fromLatin1(kNetworkProbe), QStringLiteral("127.0.0.2"),
                            QString::number(m_listener.port()), QString::number(nameServer.localPort())});
        sandbox.apply(probe);
        if (otherUser) {
            // As an ordinary user from the first instruction on, who has no name
            // (unlike nobody, not the id an unmapped user namespace shows).
            if (wanted == OfficeSandbox::Kind::Namespace) {
                probe.setChildProcessModifier([] {
                    // Dumpable again, as a process started by that user is: its own
                    // /proc files, where the id maps are written, are then its own.
                    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0
                        || ::prctl(PR_SET_DUMPABLE, 1) != 0 || !platform::enterOwnNetwork())
                        ::_exit(121);
                });
            } else {
                QStringList arguments{QStringLiteral("--reuid=%1").arg(kOtherUser), QStringLiteral("--regid=%1").arg(kOtherUser),
                                      QStringLiteral("--clear-groups"), QStringLiteral("--"), probe.program()};
                probe.setProgram(QStringLiteral("setpriv"));
                probe.setArguments(arguments + probe.arguments());
            }
        }
        probe.start();
        QTRY_VERIFY_WITH_TIMEOUT(probe.state() == QProcess::NotRunning, 60000);
        const QString said = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
        QVERIFY2(probe.exitCode() == 0, qPrintable(QString::fromUtf8(probe.readAllStandardError())));
        QTest::qWait(200); // a datagram that was sent has come by now
        QCoreApplication::processEvents();
        qInfo("%s: %s; listener %d, name server stand-in %d", QTest::currentDataTag(), qPrintable(said),
              m_listener.connections, datagrams);
        if (wanted == OfficeSandbox::Kind::None) {
            QVERIFY(said.startsWith(QStringLiteral("tcp=connected udp=sent")));
            QCOMPARE(m_listener.connections, 1);
            QCOMPARE(datagrams, 1);
            return;
        }
        QVERIFY2(said.startsWith(QStringLiteral("tcp=failed")), qPrintable(said));
        // Its own ids inside: the office names its pipe after the user.
        QVERIFY2(said.endsWith(QStringLiteral("uid=%1").arg(otherUser ? kOtherUser : ::getuid())), qPrintable(said));
        QVERIFY2(!said.contains(QStringLiteral("name=resolved")), qPrintable(said));
        QCOMPARE(m_listener.connections, 0);
        QCOMPARE(datagrams, 0);
    }

    // A Chinese paragraph set in 宋体 (SimSun) is drawn by the kept office with a
    // Simplified Chinese Song face (the profile's replacement table), not with a
    // Japanese sans face found by fallback: its printout, made in that office, says so.
    // The face the kept office draws a Chinese paragraph with, from its own printout.
    void chineseSongFace_data()
    {
        QTest::addColumn<QString>("document");
        QTest::newRow("宋体, in the replacement table") << QStringLiteral("song");
        QTest::newRow("方正小标宋简体, in the fontconfig file only") << QStringLiteral("founder-song");
    }

    void chineseSongFace()
    {
        QFETCH(QString, document);
        const QString docx = document + QStringLiteral(".docx");
        QVERIFY(!runJob(docx).isEmpty());
        const QString pdf = m_dir.filePath(document + QStringLiteral(".kept.pdf"));
        const Ran printed = runPython({kTool, QStringLiteral("time-pdf"), m_session->jobs()->office()->pipeName(),
                                       m_dir.filePath(docx), pdf});
        QVERIFY2(printed.exitCode == 0, printed.err.constData());
        QProcess fonts;
        fonts.start(QStringLiteral("pdffonts"), {pdf});
        QVERIFY(fonts.waitForFinished(60000));
        const QByteArray listed = fonts.readAllStandardOutput();
        // AR PL SungtiL GB's own name.
        QVERIFY2(listed.contains("BousungEG-Light-GB"), listed.constData());
        QVERIFY2(!listed.contains("CJKjp"), listed.constData());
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

    // The office cannot run: the page hears why at once (not "engine-busy" after the
    // program's wait for the office), and the log names the cause.
    void officeCannotRun_data()
    {
        QTest::addColumn<QString>("office");   // a stand-in soffice on the search path, or empty
        QTest::addColumn<bool>("blockProfile"); // a file where the profiles' folder goes
        QTest::addColumn<qint64>("minFree");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");
        const qint64 room = LayoutTimings().officeMinFreeBytes;
        QTest::newRow("not a program") << QStringLiteral("not a program") << false << room
                                       << QStringLiteral("无法启动本地排版程序(LibreOffice): ")
                                       << QStringLiteral("[prep] office cannot run: program cannot be started: ");
        QTest::newRow("ends by itself at once") << QStringLiteral("#!/bin/sh\nexit 1\n") << false << room
                                                << QStringLiteral("本地排版引擎启动后意外退出")
                                                << QStringLiteral("[prep] office ended by itself, code 1");
        QTest::newRow("profile cannot be written") << QString() << true << room
                                                   << QStringLiteral("本地排版引擎无法启动:无法写入其配置文件夹")
                                                   << QStringLiteral("[prep] office cannot run: profile cannot be written: ");
        // More room needed than any disk has: what a full disk looks like.
        QTest::newRow("no room on the disk") << QString() << false << (qint64(1) << 62)
                                             << QStringLiteral("本地排版引擎无法启动:磁盘空间不足,请清理磁盘后重试")
                                             << QStringLiteral("[prep] office cannot run: no room on the disk: ");
    }
    void officeCannotRun()
    {
        QFETCH(QString, office);
        QFETCH(bool, blockProfile);
        QFETCH(qint64, minFree);
        QFETCH(QString, text);
        QFETCH(QString, logged);
        LayoutTimings timings;
        timings.officeMinFreeBytes = minFree;
        QVERIFY(openSession(timings));
        if (!office.isEmpty()) {
            const QString bin = m_dir.filePath(QStringLiteral("broken-bin-%1").arg(QTest::currentDataTag()));
            QVERIFY(writeFile(bin + QStringLiteral("/soffice"), office.toUtf8()));
            QVERIFY(QFile::setPermissions(bin + QStringLiteral("/soffice"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            qputenv("PATH", QFile::encodeName(bin) + ":/usr/bin:/bin");
        }
        const QString root = OfficeProcess::profileRoot();
        if (blockProfile) {
            QVERIFY(QDir(root).removeRecursively());
            QVERIFY(writeFile(root, "in the way"));
        }
        // Refused by the start itself where the office cannot be started; ended by the
        // office's end where it starts and goes.
        const QString id = m_session->begin(QStringLiteral("breaks.docx"));
        QVERIFY(!id.isEmpty());
        QVERIFY(m_session->append(id, readFile(m_dir.filePath(QStringLiteral("breaks.docx")))));
        m_session->start(id);
        QVERIFY(m_session->client().waitFinished(id, kJobWaitMs));
        if (blockProfile)
            QVERIFY(QFile::remove(root));
        const QVariantList end = finishedOf(id);
        QCOMPARE(end.value(2).toBool(), false);
        QVERIFY2(end.value(3).toString().startsWith(text), qPrintable(end.value(3).toString()));
        QVERIFY(!m_session->jobs()->office()->isRunning());
        const QStringList log = prepLogMessages();
        QVERIFY2(std::any_of(log.cbegin(), log.cend(), [&](const QString &line) { return line.startsWith(logged); }),
                 qPrintable(log.join(QLatin1Char('\n')).right(2000)));
        // The stand-in is off the search path again: the next job has an office.
        restoreEnvironment();
        QVERIFY(openSession());
        const QString next = runJob(QStringLiteral("sections.docx"));
        QCOMPARE(finishedOf(next).value(2).toBool(), true);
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

        // An office on a profile folder, started by hand.
        const auto officeOn = [](QProcess &office, const QString &dir) {
            const QStringList arguments{QStringLiteral("--headless"), QStringLiteral("--invisible"),
                                        QStringLiteral("--norestore"), QStringLiteral("--nolockcheck"),
                                        QStringLiteral("--accept=pipe,name=orvex_outlived_%1;urp;").arg(QFileInfo(dir).fileName()),
                                        QStringLiteral("-env:UserInstallation=")
                                            + QUrl::fromLocalFile(dir).toString(QUrl::FullyEncoded)};
            // A new profile asks to be started again once it is set up.
            for (int start = 0; start < 3 && office.state() == QProcess::NotRunning; ++start) {
                office.start(OfficeProcess::findOffice(), arguments);
                if (!office.waitForStarted())
                    return false;
                if (office.waitForFinished(3000) && office.exitCode() != 81)
                    break;
            }
            return office.state() == QProcess::Running;
        };
        // An office that outlived its client, on the client's folder and recorded there.
        QProcess outlived;
        QVERIFY(officeOn(outlived, killedDir));
        QVERIFY(writeFile(killedDir + QStringLiteral("/office.pid"), QByteArray::number(outlived.processId())));
        // Another client's office (this test holds that client's lock), and a folder left
        // by an ended client whose record names that office: its process id was given again.
        const QString root = QFileInfo(killedDir).absolutePath();
        const QString otherDir = root + QStringLiteral("/other");
        QLockFile otherLock(otherDir + QStringLiteral(".lock"));
        QVERIFY(otherLock.tryLock(0));
        QProcess other;
        QVERIFY(officeOn(other, otherDir));
        const QString reusedDir = root + QStringLiteral("/reused");
        QVERIFY(QDir().mkpath(reusedDir));
        QVERIFY(QFile::copy(killedDir + QStringLiteral(".lock"), reusedDir + QStringLiteral(".lock")));
        QVERIFY(writeFile(reusedDir + QStringLiteral("/office.pid"), QByteArray::number(other.processId())));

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
        // The folder that recorded another client's office went; that office runs on.
        QVERIFY(!QFileInfo::exists(reusedDir));
        QCOMPARE(other.state(), QProcess::Running);
        QVERIFY(QFileInfo(otherDir).isDir());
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
        QCOMPARE(other.state(), QProcess::Running);
        other.kill();
        QVERIFY(other.waitForFinished(kJobWaitMs));
        QVERIFY(QDir(otherDir).removeRecursively());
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

    // "net:[inode]" of a process's network namespace (the link's own text).
    static QByteArray namespaceOf(const QString &procDir)
    {
        char target[128] = {};
        const ssize_t size =
            ::readlink(QFile::encodeName(procDir + QStringLiteral("/ns/net")).constData(), target, sizeof target - 1);
        return size > 0 ? QByteArray(target, int(size)) : QByteArray();
    }

    // Whether the layout program of the job (the Python, not the bubblewrap before
    // it) is in a network namespace other than ours.
    static bool programInAnotherNetwork(const QString &jobId)
    {
        const QByteArray ours = namespaceOf(QStringLiteral("/proc/self"));
        const QByteArray outDir = QFile::encodeName(LayoutSession::jobDir(jobId)) + '\0';
        bool found = false;
        for (const QFileInfo &entry : QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            entry.fileName().toLongLong(&number);
            if (!number)
                continue;
            const QByteArray commandLine = readFile(entry.filePath() + QStringLiteral("/cmdline"));
            if (!commandLine.contains("office_layout.py") || !commandLine.contains(outDir)
                || commandLine.contains("bwrap"))
                continue;
            const QByteArray theirs = namespaceOf(entry.filePath());
            if (theirs.isEmpty() || theirs == ours)
                return false;
            found = true;
        }
        return found;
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
        // The printout's pages, the endnotes' among them.
        QCOMPARE(QJsonDocument::fromJson(pagemap.toUtf8()).object().value(QStringLiteral("totalPages")).toInt(),
                 result.value(QStringLiteral("pdfPages")).toInt());
        // Most paragraphs of these documents have words of their own: the check saw them.
        QVERIFY(result.value(QStringLiteral("checked")).toInt() * 3 >= result.value(QStringLiteral("paragraphs")).toInt());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<LayoutSession> m_session;
    Listener m_listener;
};

QTEST_MAIN(TestLayoutOffice)
#include "tst_layoutoffice.moc"
