// The layout runner through the bridge, with the stand-in PowerShell on the search
// path: the command line, the program choice, the line protocol, every way a run can
// end, the busy rule, the time limit, and jobs removed while their script runs; and,
// with stand-ins for LibreOffice and its program, the roads after the office crashed.

#include "bridge/ShellBridge.h"
#include "layout/LayoutJobs.h"
#include "layout/OfficeProcess.h"
#include "tests/layout/LayoutSession.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/TestApp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace LayoutTestSupport;

namespace {

// Builds the event as the page client records it: the kind first, then the job id, the outcome and
// the error. Comparing whole lists checks the order and number of the arguments as well, and the
// error text therefore sits at index 3.
QVariantList finished(const QString &id, bool ok, const QString &error)
{
    return {QStringLiteral("finished"), id, ok, error};
}

// The extra text is everything the script printed after the stage name, held as one string and not
// split into pairs, as in "done=800 total=3206".
QVariantList stage(const QString &id, const QString &name, const QString &extra)
{
    return {QStringLiteral("stage"), id, name, extra};
}

// Gives the exact log line for a job's end. A refused job, for example, yields "ok=0 engine=
// err=排版忙", with the engine left empty. The four strings go in through one arg call, so a percent
// sign inside an error text is not taken for another placeholder.
QString finishedLine(const QString &id, bool ok, const QString &engine, const QString &error)
{
    return QStringLiteral("[prep] finished id=%1 ok=%2 engine=%3 err=%4")
        .arg(id, ok ? QStringLiteral("1") : QStringLiteral("0"), engine, error);
}

// Picks messages by the id appearing anywhere in them and keeps their order, so indexes into the
// result can be compared to prove a sequence. A message naming two jobs turns up for both, and one
// that carries no id, such as the failed script extraction, must be looked up in the full log.
QStringList messagesOf(const QString &id)
{
    QStringList picked;
    for (const QString &message : prepLogMessages())
        if (message.contains(id))
            picked << message;
    return picked;
}

// Finds messages whose end is not known beforehand, such as process errors closing with Qt's own
// text. Returns the first match or -1, so callers can test for absence as well as order.
qsizetype indexStartingWith(const QStringList &messages, const QString &start)
{
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages[i].startsWith(start))
            return i;
    return -1;
}

} // namespace

class TestLayoutRunner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The application data folder is derived from the application's names, so they must be set
    // before a test asks for the script copy's path.
    void initTestCase() { setOrvexAppNames(); }
    void cleanupTestCase() { restoreEnvironment(); }
    // Qt Test calls this before each data row too, so rows do not share jobs or events. If the
    // check fails here, the test function is not run.
    void init() { QVERIFY(LayoutSession::open(m_session)); }
    // Destroys the session before the next init opens another, so that two are not alive across
    // tests.
    void cleanup() { m_session.reset(); }

    void commandLine_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << QStringLiteral("ok.docx") << QStringLiteral("ok.docx");
        // A Windows path has to lose its folders even where the backslash is no separator: only
        // "投标文件 终稿.docx" may name the stored file. The space and the Chinese characters must also
        // survive as one command line argument.
        QTest::newRow("Windows path, Chinese name")
            << QStringLiteral("D:\\标书\\2024\\投标文件 终稿.docx") << QStringLiteral("投标文件 终稿.docx");
    }
    void commandLine()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, stored);
        const QString id = m_session->run(fileName);
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->client().finishedEvents(id), (QList<QVariantList>{finished(id, true, QString())}));

        const QString scriptPath = scriptCopyPath();
        const QString jobDir = LayoutSession::jobDir(id);
        const QStringList invocation =
            QString::fromUtf8(readFile(jobDir + QStringLiteral("/invocation.txt"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The fake program writes its own path on the first line and then one argument per line.
        // Canonical paths are compared because a temporary folder may be reached through a
        // symbolic link.
        QCOMPARE(invocation.value(0), QFileInfo(fakePowerShellProgram()).canonicalFilePath());
        // The order matters: PowerShell hands whatever follows -File and the script path to the
        // script, so its own switches must come first and -DocPath and -OutDir last.
        QCOMPARE(invocation.mid(1),
                 (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-NoLogo"),
                              QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-File"),
                              scriptPath, QStringLiteral("-DocPath"), jobDir + QLatin1Char('/') + stored,
                              QStringLiteral("-OutDir"), jobDir}));

        // The script is written out byte for byte before the run.
        QFile resource(QStringLiteral(":/prepare_pagemap.ps1"));
        QVERIFY(resource.open(QIODevice::ReadOnly));
        // Comparing raw bytes also catches a changed line ending or a lost byte order mark, which
        // a text comparison could let through.
        QCOMPARE(readFile(scriptPath), resource.readAll());

        // A start writes nothing to the log.
        QCOMPARE(messagesOf(id), (QStringList{QStringLiteral("[prep] begin id=%1 file=%2").arg(id, fileName),
                                              finishedLine(id, true, QStringLiteral("wps"), QString())}));
    }

    void programChoice_data()
    {
        // An int rather than a bool, since an unset variable and a folder lacking the program are
        // separate ways to reach the fallback.
        QTest::addColumn<int>("systemRoot"); // 0 unset, 1 without PowerShell, 2 with PowerShell
        QTest::newRow("SystemRoot unset") << 0;
        QTest::newRow("SystemRoot without powershell.exe") << 1;
        QTest::newRow("SystemRoot with powershell.exe") << 2;
    }
    // With value 2 the copy below SystemRoot must win although the fake on the search path is
    // available as well; with 0 and 1 the search path supplies the program. The first line of
    // invocation.txt tells which of the two identical programs really ran.
    void programChoice()
    {
        QFETCH(int, systemRoot);
        const QString root = QDir::tempPath() + QStringLiteral("/Windows");
        const QString installed = root + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe");
        QVERIFY(QDir().mkpath(QFileInfo(installed).absolutePath()));
        if (systemRoot == 2) {
            QVERIFY(QFile::copy(fakePowerShellProgram(), installed));
            // Without the execute permission the copy could not be started on Unix;
            // powerShellCannotStart relies on just that to make a start fail.
            QVERIFY(QFile::setPermissions(installed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        if (systemRoot > 0)
            qputenv("SystemRoot", QFile::encodeName(root));

        const QString id = m_session->run(QStringLiteral("ok.docx"));
        QVERIFY(!id.isEmpty());
        const QString ran = QString::fromUtf8(readFile(LayoutSession::jobDir(id) + QStringLiteral("/invocation.txt")))
                                .section(QLatin1Char('\n'), 0, 0);
        const QString expected = systemRoot == 2 ? installed : fakePowerShellProgram();
        QCOMPARE(ran, QFileInfo(expected).canonicalFilePath());
    }

    // The expected list is complete and ordered, so a dropped, repeated or invented stage fails
    // the test. The note keeps its two spaces between a and b, which shows that the extra text is
    // passed on without being tidied.
    void protocolLines()
    {
        const QString id = m_session->run(QStringLiteral("stages.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->client().stageEvents(id),
                 (QList<QVariantList>{
                     stage(id, QStringLiteral("engine"), QStringLiteral("engine=wps")),
                     stage(id, QStringLiteral("note"), QStringLiteral("a  b c")),
                     stage(id, QStringLiteral("progress"), QStringLiteral("done=800 total=3206")),
                     stage(id, QStringLiteral("cleanup"), QStringLiteral("docs=2")),
                     stage(id, QStringLiteral("layout"), QStringLiteral("pages=3")),
                     stage(id, QStringLiteral("lines"), QStringLiteral("total=3")),
                     stage(id, QStringLiteral("done"), QStringLiteral("pages=3 paragraphs=3 engine=wps")),
                 }));
        // Stages come before the end, and the end comes once.
        const QList<QVariantList> events = m_session->client().events();
        QCOMPARE(events.last(), finished(id, true, QString()));
        QCOMPARE(m_session->client().finishedEvents(id).size(), 1);
        QCOMPARE(messagesOf(id).size(), 2); // begin and finished: stage lines are not logged
    }

    // The rows fix which source of truth wins. A code from the script's error line beats the exit
    // code and even a crash: "crash-after-error" ends as engine-busy, whereas a plain crash gives
    // the general "排版失败". Exit code 0 is not enough for success, since prep.json and the page map
    // it names must be there too.
    void howARunEnds_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("reported"); // code of a "PREP error=" line, if any
        QTest::addColumn<int>("processError"); // QProcess error logged, or -1
        QTest::addColumn<QString>("tail");     // stderr tail logged, if any
        const QString none;
        QTest::newRow("0, results") << "ok.docx" << true << none << "wps" << none << -1 << none;
        // Text on stderr does not spoil a good run, and the empty tail column says it is not
        // logged then either.
        QTest::newRow("0, results, noise on stderr") << "noisy.docx" << true << none << "wps" << none << -1 << none;
        QTest::newRow("2, missing arguments") << "missing-args.docx" << false << "排版失败" << none << none << -1
                                              << "DocPath and OutDir are required";
        QTest::newRow("3, no engine") << "no-engine.docx" << false << "no-engine" << none << "no-engine" << -1 << none;
        QTest::newRow("3, engine busy")
            << "engine-busy.docx" << false << "engine-busy" << none << "engine-busy" << -1
            << "New-Object : Retrieving the COM class factory failed + FullyQualifiedErrorId : NoCOMClassIdentified";
        QTest::newRow("4, open failed") << "open-failed.docx" << false << "open-failed" << none << "open-failed"
                                        << -1 << none;
        // Here the exit code is 0, so the run is judged by its results: the page is told that they
        // are missing, while the reported code shows up only in the log.
        QTest::newRow("0 after prep-failed, no prep.json")
            << "prep-failed.doc" << false << "排版结果缺失" << none << "prep-failed" << -1 << none;
        // An unknown code reaches the page as it stands, so a newer script can report a reason
        // without a change to the runner.
        QTest::newRow("4, a code this build does not know")
            << "own-code.docx" << false << "disk-full" << none << "disk-full" << -1 << none;
        QTest::newRow("5, watchdog") << "watchdog.docx" << false << "排版失败" << none << none << -1 << none;
        QTest::newRow("1, outside the script's handling")
            << "exit1.docx" << false << "排版失败" << none << none << -1
            << "Resolve-Path : Cannot find path because it does not exist.";
        // The 1 is QProcess::Crashed, which is logged beside the ordinary end of the job.
        QTest::newRow("crash") << "crash.docx" << false << "排版失败" << none << none << 1 << none;
        QTest::newRow("crash after an error line")
            << "crash-after-error.docx" << false << "engine-busy" << none << "engine-busy" << 1 << none;
        QTest::newRow("prep.json not JSON") << "json-invalid.docx" << false << "排版结果无效" << none << none << -1
                                            << none;
        QTest::newRow("prep.json not an object") << "json-array.docx" << false << "排版结果无效" << none << none
                                                 << -1 << none;
        // The engine name is taken from prep.json even when the result is then turned down, hence
        // "word" here and "wps" in the next row; a file that is not a JSON object leaves it empty.
        QTest::newRow("prep.json names no page map")
            << "json-no-pagemap.docx" << false << "排版结果无效" << "word" << none << -1 << none;
        QTest::newRow("page map file missing")
            << "json-missing-file.docx" << false << "排版结果无效" << "wps" << none << -1 << none;
    }
    void howARunEnds()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QString, engine);
        QFETCH(QString, reported);
        QFETCH(int, processError);
        QFETCH(QString, tail);

        const QString id = m_session->run(fileName);
        QVERIFY(!id.isEmpty());
        // One round trip more, so that a second end would have reached the page.
        QCOMPARE(m_session->client().call(QStringLiteral("prepEngine"), {id}).toString(), engine);
        QCOMPARE(m_session->client().finishedEvents(id), (QList<QVariantList>{finished(id, ok, error)}));

        const QStringList log = messagesOf(id);
        QVERIFY2(log.contains(finishedLine(id, ok, engine, error)), qPrintable(log.join(QLatin1Char('\n'))));
        // Both sides are booleans, so one comparison covers both cases: the line must be present
        // when the row names a code and absent when it does not. The same pattern serves the
        // process error below, where -1 means none.
        QCOMPARE(log.contains(QStringLiteral("[prep] %1 PREP error=%2").arg(id, reported)), !reported.isEmpty());
        QCOMPARE(indexStartingWith(log, QStringLiteral("[prep] %1 process error %2: ").arg(id).arg(processError)) >= 0,
                 processError >= 0);
        const QString tailLine = QStringLiteral("[prep] %1 stderr tail: ").arg(id);
        if (tail.isEmpty())
            QCOMPARE(indexStartingWith(log, tailLine), -1);
        else
            QVERIFY2(log.contains(tailLine + tail), qPrintable(log.join(QLatin1Char('\n'))));
    }

    // The text expected is 1021 + 10 + 1000 + 10 = 2041 characters long. It starts in the middle
    // of the run of x and reaches to FLOOD-END, which proves that the beginning of the output is
    // dropped and the end kept.
    void stderrTailKeepsTheLast2048Bytes()
    {
        const QString id = m_session->run(QStringLiteral("stderr-flood.docx"));
        QVERIFY(!id.isEmpty());
        const QString expected = QString(1021, QLatin1Char('x')) + QStringLiteral(" line two ")
                                 + QString(1000, QLatin1Char('y')) + QStringLiteral(" FLOOD-END");
        QVERIFY(messagesOf(id).contains(QStringLiteral("[prep] %1 stderr tail: %2").arg(id, expected)));
    }

    // A refusal still has to reach the page as a finished event, because start returning false
    // carries no reason. The running job must not notice any of it.
    void busyWhileAnotherScriptRuns()
    {
        const QString running = m_session->launch(QStringLiteral("hang.docx"));
        QVERIFY(!running.isEmpty());
        // Having launched a job does not prove that the script has got anywhere. Its first stage
        // line does, and after that its process id can be asked for.
        QVERIFY(QTest::qWaitFor([&] { return !m_session->client().stageEvents(running).isEmpty(); }, 30000));

        const QString refused = m_session->begin(QStringLiteral("ok.docx"));
        QVERIFY(m_session->append(refused, "0123456789"));
        QCOMPARE(m_session->start(refused), false);
        QVERIFY(m_session->client().waitFinished(refused));
        QCOMPARE(m_session->client().finishedEvents(refused),
                 (QList<QVariantList>{finished(refused, false, QStringLiteral("排版忙"))}));
        // This line names both jobs, so it is found under either id.
        QVERIFY(messagesOf(refused).contains(
            QStringLiteral("[prep] %1 rejected: job %2 still running").arg(refused, running)));
        QVERIFY(messagesOf(refused).contains(finishedLine(refused, false, QString(), QStringLiteral("排版忙"))));

        // The refusal was the job's one end; the first job runs on.
        QCOMPARE(m_session->start(refused), false);
        QCOMPARE(m_session->client().finishedEvents(refused).size(), 1);
        QVERIFY(m_session->client().finishedEvents(running).isEmpty());
        QVERIFY(processAlive(LayoutSession::scriptPid(running)));
    }

    // The busy rule looks at running scripts, not at jobs in the table: the first job was never
    // cleaned up, yet the second one is accepted.
    void acceptedOnceTheOtherHasEnded()
    {
        const QString first = m_session->run(QStringLiteral("ok.docx"));
        QVERIFY(!first.isEmpty()); // ended, still in the table
        const QString second = m_session->run(QStringLiteral("word.docx"));
        QVERIFY(!second.isEmpty());
        QCOMPARE(m_session->client().finishedEvents(second), (QList<QVariantList>{finished(second, true, QString())}));
    }

    // The second start comes right after the launch and the third after the end. Both return
    // false, and neither adds a finished event, unlike the refusal of a job that has not had its
    // end yet.
    void aJobStartsOnce()
    {
        const QString id = m_session->launch(QStringLiteral("ok.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->start(id), false);
        QVERIFY(m_session->client().waitFinished(id));
        QCOMPARE(m_session->start(id), false);
        QCOMPARE(m_session->client().finishedEvents(id), (QList<QVariantList>{finished(id, true, QString())}));
        QCOMPARE(readFile(LayoutSession::jobDir(id) + QStringLiteral("/invocation.txt")).count("-NoProfile"), 1);
    }

    void scriptCannotBeWritten()
    {
        // A folder where the script copy belongs cannot be opened as a file.
        QVERIFY(QDir().mkpath(scriptCopyPath()));
        const QString id = m_session->begin(QStringLiteral("ok.docx"));
        QVERIFY(m_session->append(id, "0123456789"));
        QCOMPARE(m_session->start(id), false);
        QVERIFY(m_session->client().waitFinished(id));
        QCOMPARE(m_session->client().finishedEvents(id),
                 (QList<QVariantList>{finished(id, false, QStringLiteral("脚本初始化失败"))}));
        const QStringList log = prepLogMessages();
        // The extraction message carries no job id, so the full log is searched. The job's end
        // must follow directly at the next index, with nothing logged between cause and result.
        const qsizetype failed = log.indexOf(QStringLiteral("[prep] script extract failed"));
        QVERIFY(failed >= 0);
        QCOMPARE(log.indexOf(finishedLine(id, false, QString(), QStringLiteral("脚本初始化失败"))), failed + 1);
        QVERIFY(!m_session->append(id, "more")); // the upload was closed before
        // No invocation file means that the program was not started with a missing or stale
        // script.
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/invocation.txt")));
    }

    // Where PowerShell cannot be had at all the LibreOffice engine runs instead
    // (tst_layoutoffice); one that is there but cannot be run is reported as such.
    void powerShellCannotStart()
    {
        const QString empty = QDir::tempPath() + QStringLiteral("/empty-bin");
        QVERIFY(QDir().mkpath(empty));
        // An empty folder as the whole search path removes the fallback, so the unusable file
        // below SystemRoot is the one candidate left.
        qputenv("PATH", QFile::encodeName(empty));
        const QString root = QDir::tempPath() + QStringLiteral("/Windows-broken");
        const QString installed = root + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe");
        QVERIFY(QDir().mkpath(QFileInfo(installed).absolutePath()));
        QVERIFY(writeFile(installed, "not a program"));
        QVERIFY(QFile::setPermissions(installed, QFile::ReadOwner | QFile::WriteOwner));
        qputenv("SystemRoot", QFile::encodeName(root));

        // The start itself is accepted, and the failure arrives later as an event. That is why the
        // id is not empty here, in contrast to a refusal.
        const QString id = m_session->launch(QStringLiteral("ok.docx"));
        QVERIFY2(!id.isEmpty(), "a start that fails later is still a launch");
        QVERIFY(m_session->client().waitFinished(id));
        const QList<QVariantList> ends = m_session->client().finishedEvents(id);
        QCOMPARE(ends.size(), 1);
        const QString prefix = QStringLiteral("无法启动本地排版程序(PowerShell): ");
        const QString error = ends.first().value(3).toString();
        QVERIFY2(error.startsWith(prefix) && error.size() > prefix.size(), qPrintable(error));
        // What follows the prefix is Qt's own wording, which varies with platform and language. It
        // is cut out of the event and looked for in the log, so the test does not depend on it.
        // Error 0 there is QProcess::FailedToStart.
        const QString qtText = error.mid(prefix.size());
        QVERIFY(messagesOf(id).contains(QStringLiteral("[prep] %1 process error 0: %2").arg(id, qtText)));
        QVERIFY(messagesOf(id).contains(finishedLine(id, false, QString(), error)));
    }

    void runTimeLimit_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("ignoresTerminate");
        QTest::newRow("ends on terminate") << QStringLiteral("hang.docx") << false;
        QTest::newRow("killed after the delay") << QStringLiteral("hang-stubborn.docx") << true;
    }
    void runTimeLimit()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, ignoresTerminate);
        // The limit runs from the program's start: long enough for a busy machine to
        // bring it to its first lines, where the stubborn one makes ready for the stop.
        QVERIFY(LayoutSession::open(m_session, LayoutTimings{1500, 300, LayoutJobs::kCleanupWaitMs}));

        const QString id = m_session->run(fileName);
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->client().finishedEvents(id),
                 (QList<QVariantList>{finished(id, false, QStringLiteral("排版超时"))}));
        const QStringList log = messagesOf(id);
        const qsizetype timeout = log.indexOf(QStringLiteral("[prep] %1 timeout, terminate-then-kill").arg(id));
        const qsizetype crashed = indexStartingWith(log, QStringLiteral("[prep] %1 process error 1: ").arg(id));
        const qsizetype end = log.indexOf(finishedLine(id, false, QString(), QStringLiteral("排版超时")));
        // On Unix a program ended by a signal counts as crashed, so a process error follows the
        // timeout. The page must still be told "排版超时" and not the general failure, and the end may
        // be logged only once the process is gone.
        QVERIFY2(timeout >= 0 && crashed > timeout && end > crashed, qPrintable(log.join(QLatin1Char('\n'))));
        // The stubborn script leaves this file when it gets the terminate request. Its presence
        // shows that the polite stop was tried before the kill.
        QCOMPARE(QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/term-received")), ignoresTerminate);
        QVERIFY(!processAlive(LayoutSession::scriptPid(id)));
    }

    void removingARunningJob_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("ends on terminate") << QStringLiteral("hang.docx");
        QTest::newRow("needs the kill") << QStringLiteral("hang-stubborn.docx");
    }
    void removingARunningJob()
    {
        QFETCH(QString, fileName);
        // The run limit keeps its normal value so that the removal, not the time limit, stops the
        // script; only the delay before the kill is shortened.
        QVERIFY(LayoutSession::open(m_session, LayoutTimings{LayoutJobs::kRunLimitMs, 300, LayoutJobs::kCleanupWaitMs}));
        const QString id = m_session->launch(fileName);
        QVERIFY(!id.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !m_session->client().stageEvents(id).isEmpty(); }, 30000));
        // The id must be read now, because the job folder is deleted later in this test.
        const qint64 pid = LayoutSession::scriptPid(id);
        QVERIFY(processAlive(pid));

        // The job is gone for the page at once, while its script is still being stopped:
        // a new job runs without "排版忙".
        m_session->client().call(QStringLiteral("prepCleanup"), {id});
        QCOMPARE(m_session->client().call(QStringLiteral("prepEngine"), {id}).toString(), QString());
        // The removed job leaves the table at once and is counted as ending until its process and
        // folder are gone. Both counts are therefore checked, this one immediately and endingCount
        // after waiting.
        QCOMPARE(m_session->jobs()->jobCount(), 0);
        const QString next = m_session->run(QStringLiteral("ok.docx"));
        QVERIFY(!next.isEmpty());
        QCOMPARE(m_session->client().finishedEvents(next), (QList<QVariantList>{finished(next, true, QString())}));

        // The script ends (a stubborn one by the kill) and then its folder goes.
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(LayoutSession::jobDir(id)), 10000);
        QTRY_COMPARE(m_session->jobs()->endingCount(), 0);
        // A removed job has no end for the page: neither an event nor a finished line may appear,
        // even though its process did stop.
        QVERIFY(m_session->client().finishedEvents(id).isEmpty());
        QCOMPARE(indexStartingWith(messagesOf(id), QStringLiteral("[prep] finished")), -1);
    }

    void windowClosedWhileAScriptRuns()
    {
        const QString id = m_session->launch(QStringLiteral("hang.docx"));
        QVERIFY(!id.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !m_session->client().stageEvents(id).isEmpty(); }, 30000));
        const qint64 pid = LayoutSession::scriptPid(id);
        QVERIFY(processAlive(pid));

        m_session->closeWindow();
        // Checked without waiting, unlike in removingARunningJob: closing the window has to block
        // until the script has ended and its folder is deleted, as no event loop may be left
        // afterwards to do it.
        QVERIFY(!processAlive(pid));
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id)));
        QTest::qWait(50); // let anything queued arrive
        QVERIFY(m_session->client().finishedEvents(id).isEmpty());
        QCOMPARE(indexStartingWith(messagesOf(id), QStringLiteral("[prep] finished")), -1);
    }

    // A stand-in office that only waits, and a stand-in for its program (the Python
    // beside the office) that says the office crashed until the road given, where it
    // writes a result. The roads in their order, each in a fresh office.
    void officeCrashRoads_data()
    {
        QTest::addColumn<QString>("succeedsOn");
        QTest::addColumn<QStringList>("roads");
        QTest::addColumn<QVariantList>("end");
        QTest::newRow("crashes on every road") << QStringLiteral("none")
                                               << QStringList{QStringLiteral("kept"), QStringLiteral("fresh"),
                                                              QStringLiteral("reduced")}
                                               << QVariantList{false, QStringLiteral("engine-crashed")};
        QTest::newRow("a fresh office takes it") << QStringLiteral("fresh")
                                                 << QStringList{QStringLiteral("kept"), QStringLiteral("fresh")}
                                                 << QVariantList{true, QString()};
    }
    void officeCrashRoads()
    {
#ifdef Q_OS_WIN
        QSKIP("the LibreOffice engine and these shell stand-ins are the Linux desktops' road");
#endif
        QFETCH(QString, succeedsOn);
        QFETCH(QStringList, roads);
        QFETCH(QVariantList, end);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        QVERIFY(writeFile(bin.filePath(QStringLiteral("soffice")), "#!/bin/sh\nexec /bin/sleep 600\n"));
        const QByteArray program = "#!/bin/sh\n"
                                   "while [ $# -gt 0 ]; do\n"
                                   "  case \"$1\" in -OutDir) out=$2;; -Road) road=$2;; -DocPath) doc=$2;; esac\n"
                                   "  shift\n"
                                   "done\n"
                                   "echo \"$road\" >> \"$out/../roads\"\n"
                                   "echo 'PREP stage=engine engine=libreoffice'\n"
                                   "if [ \"$road\" = '" + succeedsOn.toLatin1() + "' ]; then\n"
                                   "  echo '{\"totalPages\": 1, \"paragraphs\": [], \"sections\": [[1,1]], \"linesPerPage\": [0]}' > \"$out/pagemap.json\"\n"
                                   "  echo \"{\\\"pagemap\\\": \\\"$out/pagemap.json\\\", \\\"docx\\\": \\\"$doc\\\", \\\"engine\\\": \\\"libreoffice\\\"}\" > \"$out/prep.json\"\n"
                                   "  exit 0\n"
                                   "fi\n"
                                   "echo 'PREP error=engine-crashed'\n"
                                   "exit 7\n";
        QVERIFY(writeFile(bin.filePath(QStringLiteral("python")), program));
        for (const char *name : {"soffice", "python"})
            QVERIFY(QFile::setPermissions(bin.filePath(QString::fromLatin1(name)),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray savedPath = qgetenv("PATH");
        const auto restorePath = qScopeGuard([savedPath] { qputenv("PATH", savedPath); });
        qputenv("PATH", QFile::encodeName(bin.path()));

        QSignalSpy starts(m_session->jobs()->office(), &OfficeProcess::started);
        const QString id = m_session->run(QStringLiteral("报价.docx"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->client().finishedEvents(id),
                 QList<QVariantList>{finished(id, end.value(0).toBool(), end.value(1).toString())});
        // The job folder's parent is this test's own.
        const QByteArray taken = readFile(LayoutJobs::prepRoot() + QStringLiteral("/roads"));
        QCOMPARE(QString::fromLatin1(taken).split(QLatin1Char('\n'), Qt::SkipEmptyParts), roads);
        QCOMPARE(starts.size(), int(roads.size()));

        QStringList logged;
        for (const QString &message : messagesOf(id))
            if (message.contains(QStringLiteral("road")))
                logged << message;
        QStringList expected;
        for (qsizetype k = 1; k < roads.size(); ++k)
            expected << QStringLiteral("[prep] %1 office crashed, road %2").arg(id, roads[k]);
        expected << QStringLiteral("[prep] %1 ended on road %2").arg(id, roads.last());
        QCOMPARE(logged, expected);
    }

private:
    // Computed at each call and not stored, since the location depends on names set in
    // initTestCase.
    static QString scriptCopyPath()
    {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
               + QStringLiteral("/prep/prepare_pagemap.ps1");
    }

    // Owned here and handed to LayoutSession::open by reference, so a test can swap in a session
    // with other timings. Clients and jobs reached through the old session must not be used after
    // that.
    std::unique_ptr<LayoutSession> m_session;
};

QTEST_MAIN(TestLayoutRunner)
#include "tst_layoutrunner.moc"
