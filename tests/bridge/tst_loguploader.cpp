// The log upload as the web UI triggers it, against the local vendor service, which
// records every request it receives. The rate limits count on a clock that moves only
// when told.
#include "bridge/LogUploader.h"
#include "bridge/ShellBridge.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "tests/exchange/BlankPageBridge.h"
#include "tests/exchange/BridgeCaller.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"

#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {

const QString kLogPath = QStringLiteral("/api/client-log");

// The overload for callers that must keep what the file already holds: they pass
// QIODevice::Append, while WriteOnly without it would truncate. QIODevice::Text is left out, so
// \r\n is written as the same two bytes on every platform and the byte offsets counted below hold.
// A short write counts as a failure.
bool writeFile(const QString &path, const QByteArray &content, QIODevice::OpenMode mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | mode) && file.write(content) == content.size();
}

// Bodies travel inside the JSON record as base64, so the exact bytes survive. A record without the
// member gives an empty array, not a failure.
QByteArray bodyOf(const QJsonValue &record)
{
    return QByteArray::fromBase64(record.toObject().value(QStringLiteral("bodyBase64")).toString().toLatin1());
}

// Names are given in lower case, because QJsonObject keys are case-sensitive. A missing header
// reads as an empty string, just as an empty one does; where that matters, the test asks
// contains() as well.
QString header(const QJsonValue &record, const char *name)
{
    return record.toObject().value(QStringLiteral("headers")).toObject().value(QLatin1String(name)).toString();
}

// What a reply without error reports as its error text.
QString noErrorText()
{
    // Asks Qt for the text instead of spelling it out, since the wording is Qt's and can be
    // translated. A fresh QBuffer has no error set, so it gives the default text of QIODevice, the
    // base class of QNetworkReply.
    return QBuffer().errorString();
}

} // namespace

// The tests share one uploader and one clock, so a reason taken in one test is still taken in the
// next. Each test and each data row therefore needs reasons of its own; a repeated one would be
// refused, and the wait for its outcome line would run out. The log files and the recorded
// requests, by contrast, start afresh in init().
class TestLogUploader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void firstUploadSendsBothFilesWhole();
    void laterUploadsSendOnlyNewBytes();
    void rotatedLogIsNotSentTwice_data();
    void rotatedLogIsNotSentTwice();
    void oneUploadPerReasonPerInterval();
    void callFindingNothingNewStillCounts();
    void longReasonIsCutInTheRequestOnly();
    void unusableTokenDoesNothing_data();
    void unusableTokenDoesNothing();
    void replyDecidesTheOutcome_data();
    void replyDecidesTheOutcome();
    void uploadInFlightLeavesNothingNew();
    void stalledServiceFailsAndIsNotRepeated();
    void environmentAddressIsUsedUnchanged();
    void pageTextOfAnyLengthMakesASmallBody();

private:
    void upload(const QString &reason, const QString &token = QStringLiteral("tok-3f9a"));
    QStringList uploadLines() const;
    // The log bytes after the header line, which must name the reason given.
    QByteArray logPart(const QJsonValue &record, const QString &reason) const;
    // Sees the usual path only. A test that sends elsewhere has to ask the service for that path
    // itself.
    QJsonArray requests() const { return m_ui.service().requests(kLogPath); }

    // Before the bridge that sends through it.
    ManualClock m_clock;
    // Holds the address of m_clock, so it is declared after it and destroyed before it. The limits
    // are the class's own constants; the tests step the clock by kRateLimitMs instead of waiting.
    LogUploader m_uploader{LogUploader::Timings{LogUploader::kRateLimitMs, LogUploader::kTransferTimeoutMs, &m_clock}};
    BlankPageBridge m_ui;
    // Empty when the variable was unset or empty before the run; cleanupTestCase() unsets it in
    // both cases.
    QByteArray m_savedLogUrl;
    std::unique_ptr<TestHome> m_home;
    QString m_log;
    QString m_old;
};

void TestLogUploader::initTestCase()
{
    setOrvexAppNames();
    QVERIFY(m_ui.serve());
    m_savedLogUrl = qgetenv("VELMORA_LOG_URL");
    // Taken after serve(), when the service is up. The value is looked up again for later uploads:
    // environmentAddressIsUsedUnchanged() changes it while the bridge is already open and expects
    // the new address to be used.
    qputenv("VELMORA_LOG_URL", m_ui.service().url(kLogPath).toString().toUtf8());

    // Puts the shared uploader behind the bridge's uploadLog. Otherwise m_clock would not drive
    // the rate limit in use, and uploadsInFlight() would count for an uploader nobody calls.
    QVERIFY(m_ui.open(BridgeTimings{{}, {}, &m_uploader}));
}

void TestLogUploader::cleanupTestCase()
{
    m_ui.close();
    if (m_savedLogUrl.isEmpty())
        qunsetenv("VELMORA_LOG_URL");
    else
        qputenv("VELMORA_LOG_URL", m_savedLogUrl);
}

void TestLogUploader::init()
{
    // A fresh log folder per test: the sent offsets are kept per path.
    m_home = std::make_unique<TestHome>();
    QVERIFY(m_home->isValid());
    m_home->makeAppDataFolder();
    m_log = shellLogPath();
    m_old = m_log + QStringLiteral(".old");
    // The tests index requests from 0 and count them exactly, so records of an earlier test must
    // be gone, and so must the answers and delays it set.
    QVERIFY(m_ui.service().reset());
}

void TestLogUploader::cleanup()
{
    // An upload writes its outcome line to the shell log when it ends. One still running here
    // would write after its folder is gone, or into the log of the next test.
    QTRY_COMPARE(m_uploader.uploadsInFlight(), 0);
    m_home.reset();
}

// Takes the page's route to the uploader, through the channel and the bridge. The callers read
// uploadsInFlight() straight afterwards, so they rely on the call having been carried out by the
// time callVoid() returns. A failed QVERIFY leaves only this helper: the test is marked as failed
// but runs on.
void TestLogUploader::upload(const QString &reason, const QString &token)
{
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("uploadLog"), {reason, token}));
}

// The outcome lines in shell.log, oldest first, without their time stamp and line end: "[12-17
// 09:00:00.000] [bridge.uploadLog] sent (90 B)\r" gives "[bridge.uploadLog] sent (90 B)". The
// tests poll its size to learn that an upload has ended. Lines that a rotation moved to the old
// file are not counted.
QStringList TestLogUploader::uploadLines() const
{
    QStringList lines;
    static const QRegularExpression line(QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "
                                                        "(\\[bridge\\.uploadLog\\] .*?)\\r?$"));
    for (const QString &text : QString::fromUtf8(readFile(m_log)).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            lines << match.captured(1);
    }
    return lines;
}

// Splits the body at its first \n, which ends the header line without a \r. A mismatch gives a
// marker text instead of failing here, because QVERIFY cannot be used in a function that returns a
// value; the comparison in the caller then fails, with the odd line in the warning above it.
QByteArray TestLogUploader::logPart(const QJsonValue &record, const QString &reason) const
{
    const QByteArray body = bodyOf(record);
    const qsizetype end = body.indexOf('\n');
    // Both values are escaped, as a reason may hold characters with a meaning in a pattern. The
    // time stamp is matched by shape only.
    const QRegularExpression expected(
        QStringLiteral("^==== \\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] client log ver=2\\.31 mac=%1 reason=%2 ====$")
            .arg(QRegularExpression::escape(m_ui.bridge()->mac()), QRegularExpression::escape(reason)));
    const QString line = QString::fromUtf8(body.left(end));
    if (end < 0 || !expected.match(line).hasMatch()) {
        qWarning("unexpected header line: %s", qPrintable(line));
        return QByteArray("<no header line>");
    }
    return body.mid(end + 1);
}

// The older file goes first, so the service receives the lines in the order they were written.
void TestLogUploader::firstUploadSendsBothFilesWhole()
{
    // Text of several bytes per character shows that the files are sent byte for byte, with sizes
    // and offsets counted in bytes.
    const QByteArray older("[12-17 08:00:00.000] [load] 旧的一行\r\n[12-17 08:00:01.000] [nav] two\r\n");
    const QByteArray current("[12-17 09:00:00.000] [js] current\r\n");
    QVERIFY(writeFile(m_old, older));
    QVERIFY(writeFile(m_log, current));
    // The day is read before and after the upload, since midnight may fall between them; either
    // date is then right.
    const QString before = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));

    upload(QStringLiteral("用户反馈"), QStringLiteral("secret-token-42"));
    QTRY_COMPARE(uploadLines().size(), 1);
    const QString after = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));

    const QJsonArray sent = requests();
    QCOMPARE(sent.size(), 1);
    const QJsonObject record = sent.at(0).toObject();
    QCOMPARE(record.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(header(record, "content-type"), QStringLiteral("text/plain; charset=utf-8"));
    QCOMPARE(header(record, "authorization"), QStringLiteral("Bearer secret-token-42"));
    QVERIFY2(header(record, "x-log-date") == before || header(record, "x-log-date") == after,
             qPrintable(header(record, "x-log-date")));
    QCOMPARE(header(record, "x-client-version"), QStringLiteral("2.31"));
    // The comparison on the next line would also pass with the header missing if mac() were empty,
    // so its presence is checked on its own.
    QVERIFY(record.value(QStringLiteral("headers")).toObject().contains(QStringLiteral("x-client-mac")));
    QCOMPARE(header(record, "x-client-mac"), m_ui.bridge()->mac());
    // Header values cannot carry Chinese text as it is, so the reason travels as the base64 of its
    // UTF-8 bytes.
    QCOMPARE(header(record, "x-reason"), QString::fromLatin1(QStringLiteral("用户反馈").toUtf8().toBase64()));

    QCOMPARE(logPart(record, QStringLiteral("用户反馈")), older + current);
    // The size in the outcome line is that of the whole body, header line included, not of the log
    // bytes alone.
    QCOMPARE(uploadLines().constFirst(),
             QStringLiteral("[bridge.uploadLog] sent (%1 B)").arg(bodyOf(record).size()));
    // The token goes to the service only.
    QVERIFY(!readFile(m_log).contains("secret-token-42"));
    QVERIFY(!readFile(m_old).contains("secret-token-42"));
}

void TestLogUploader::laterUploadsSendOnlyNewBytes()
{
    QVERIFY(writeFile(m_log, "one\r\n"));
    upload(QStringLiteral("first"));
    QTRY_COMPARE(uploadLines().size(), 1);
    QCOMPARE(logPart(requests().at(0), QStringLiteral("first")), QByteArray("one\r\n"));

    // New: the outcome line of the first upload, and a line written since.
    QVERIFY(writeFile(m_log, "two\r\n", QIODevice::Append));
    // "one\r\n" is 5 bytes, so everything from offset 5 on is unsent. It is read before the upload
    // starts, because the upload's own outcome line joins the file later and belongs to the next
    // one.
    const QByteArray expected = readFile(m_log).mid(5);
    upload(QStringLiteral("second"));
    QTRY_COMPARE(uploadLines().size(), 2);
    QCOMPARE(logPart(requests().at(1), QStringLiteral("second")), expected);

    // Skips the 5 bytes of the first upload and those of the second. What is left is the second
    // upload's outcome line, which the next check makes sure of, so that the third upload has
    // something to send.
    const QByteArray third = readFile(m_log).mid(5 + expected.size());
    QVERIFY(third.contains("[bridge.uploadLog] sent"));
    upload(QStringLiteral("third"));
    QTRY_COMPARE(uploadLines().size(), 3);
    QCOMPARE(requests().size(), 3);
    QCOMPARE(logPart(requests().at(2), QStringLiteral("third")), third);
}

void TestLogUploader::rotatedLogIsNotSentTwice_data()
{
    QTest::addColumn<bool>("sentBefore");  // an upload before the first rotation
    QTest::addColumn<int>("rotations");    // rotations between the two uploads
    QTest::addColumn<bool>("oldIsResent"); // the whole of shell.log.old goes with the second

    // What was sent of shell.log stays sent under its new name; the rest of it follows.
    QTest::newRow("sent, then rotated") << true << 1 << false;
    // The old file of the first rotation is gone; the new one was never read.
    QTest::newRow("sent, then rotated twice") << true << 2 << true;
    // With no upload before it, no offset is known for the file, so a single rotation makes all of
    // the old file new.
    QTest::newRow("never sent, rotated") << false << 1 << true;
}

void TestLogUploader::rotatedLogIsNotSentTwice()
{
    QFETCH(bool, sentBefore);
    QFETCH(int, rotations);
    QFETCH(bool, oldIsResent);
    // One upload per reason per interval, and the interval outlives a row.
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const QString first = QStringLiteral("before rotation, ") + tag;
    const QString second = QStringLiteral("after rotation, ") + tag;

    QVERIFY(writeFile(m_log, "[12-18 08:00:00.000] [load] erste\r\n"));
    // Measured before the upload, so it leaves out the outcome line that the upload appends. That
    // line is still unsent and has to go with the second upload.
    qsizetype sentOfLog = 0;
    if (sentBefore) {
        sentOfLog = readFile(m_log).size();
        upload(first);
        QTRY_COMPARE(uploadLines().size(), 1);
        // The file has grown by the outcome line by now; only its first sentOfLog bytes were in
        // the request.
        QCOMPARE(logPart(requests().at(0), first), readFile(m_log).left(sentOfLog));
    }
    for (int i = 0; i < rotations; ++i) {
        // Over the rotation size; the next line of the shell's own rotates it.
        QByteArray filler(1048577, 'x');
        // Replaces the last two bytes, so the size stays at 1048577, one over 1024 * 1024, and the
        // filler still ends like a log line.
        filler.replace(filler.size() - 2, 2, "\r\n");
        QVERIFY(writeFile(m_log, filler, QIODevice::Append));
        appendShellLog(QStringLiteral("[test] rotation %1").arg(i + 1));
        // A file this small shows that the rotation took place; without one it would hold more
        // than a megabyte.
        QVERIFY(QFileInfo(m_log).size() < 1000);
    }
    const QByteArray old = readFile(m_old);
    const QByteArray current = readFile(m_log);
    // After one rotation the first 35 bytes of the old file, the "erste" line, were sent already,
    // and the rest begins with the first upload's outcome line. After two, the old file begins
    // with the line "[test] rotation 1" and nothing of it was sent, so an offset kept by file name
    // alone would wrongly skip its start.
    const QByteArray unsentOld = oldIsResent ? old : old.mid(sentOfLog);
    QVERIFY(!unsentOld.isEmpty());

    upload(second);
    // Waits on the requests and not on uploadLines(): the first outcome line has moved to the old
    // file, so the lines in shell.log no longer count the uploads.
    QTRY_COMPARE(requests().size(), sentBefore ? 2 : 1);
    const QByteArray sent = logPart(requests().last(), second);
    // The sizes come first because they make a readable failure; the contents run to over a
    // megabyte.
    QCOMPARE(sent.size(), unsentOld.size() + current.size());
    QVERIFY(sent == unsentOld + current);
}

// The interval is kept per reason, so "B" goes through while "A" is still refused.
void TestLogUploader::oneUploadPerReasonPerInterval()
{
    QVERIFY(writeFile(m_log, "first\r\n"));
    upload(QStringLiteral("A"));
    QTRY_COMPARE(uploadLines().size(), 1);

    QVERIFY(writeFile(m_log, "second\r\n", QIODevice::Append));
    upload(QStringLiteral("A"));
    // A refused call starts nothing, which can be seen at once and needs no waiting.
    QCOMPARE(m_uploader.uploadsInFlight(), 0);
    upload(QStringLiteral("B"));
    QTRY_COMPARE(uploadLines().size(), 2);
    QCOMPARE(requests().size(), 2);
    // The refused "A" must not have moved the sent offset, or this line would be lost. endsWith()
    // is used because the outcome line of the first upload comes before it.
    QVERIFY(logPart(requests().at(1), QStringLiteral("B")).endsWith("second\r\n"));

    QVERIFY(writeFile(m_log, "third\r\n", QIODevice::Append));
    upload(QStringLiteral("A"));
    upload(QStringLiteral("B"));
    QCOMPARE(m_uploader.uploadsInFlight(), 0);

    // Until the interval has passed the reason is refused; then it is accepted again.
    m_clock.advance(LogUploader::kRateLimitMs - 1);
    // One millisecond short of the interval is refused, the full interval is accepted. This
    // refused call must not restart the interval either, or the next one, 1 ms later, would fail
    // too.
    upload(QStringLiteral("A"));
    QCOMPARE(m_uploader.uploadsInFlight(), 0);
    m_clock.advance(1);
    upload(QStringLiteral("A"));
    QTRY_COMPARE(uploadLines().size(), 3);
    QCOMPARE(requests().size(), 3);
    QVERIFY(logPart(requests().at(2), QStringLiteral("A")).endsWith("third\r\n"));
}

void TestLogUploader::callFindingNothingNewStillCounts()
{
    // No log at all: nothing to send, but the reason is now taken.
    QVERIFY(!QFile::exists(m_log));
    upload(QStringLiteral("early"));
    QCOMPARE(m_uploader.uploadsInFlight(), 0);

    QVERIFY(writeFile(m_log, "later\r\n"));
    // There is something to send now, but the reason was taken by the call that found no file.
    // "other" then gets the whole file, so neither call moved the offset.
    upload(QStringLiteral("early"));
    QCOMPARE(m_uploader.uploadsInFlight(), 0);
    upload(QStringLiteral("other"));
    QTRY_COMPARE(uploadLines().size(), 1);
    QCOMPARE(requests().size(), 1);
    QCOMPARE(logPart(requests().at(0), QStringLiteral("other")), QByteArray("later\r\n"));
}

void TestLogUploader::longReasonIsCutInTheRequestOnly()
{
    // 300 characters; two such reasons differ only after the 200th.
    const QString head = QString(QStringLiteral("导出失败")).repeated(25) + QString(100, QLatin1Char('a'));
    // The head is 4 * 25 + 100 = 200 characters, so these 100 make 300. The sibling has 99 of them
    // and one "c", and differs in the very last character.
    const QString reason = head + QString(100, QLatin1Char('b'));
    const QString sibling = head + QString(99, QLatin1Char('b')) + QLatin1Char('c');
    QCOMPARE(reason.size(), 300);
    const QString first200 = reason.left(200);

    QVERIFY(writeFile(m_log, "one\r\n"));
    upload(reason);
    QTRY_COMPARE(uploadLines().size(), 1);
    QVERIFY(writeFile(m_log, "two\r\n", QIODevice::Append));
    // Accepted although its first 200 characters were just used: the rate limit compares the full
    // reasons. The third call repeats the first in full and is refused.
    upload(sibling);
    QTRY_COMPARE(uploadLines().size(), 2);
    QVERIFY(writeFile(m_log, "three\r\n", QIODevice::Append));
    upload(reason);
    QCOMPARE(m_uploader.uploadsInFlight(), 0);

    const QJsonArray sent = requests();
    QCOMPARE(sent.size(), 2);
    for (const QJsonValue &record : sent) {
        // The cut counts characters, not bytes. The 200 kept here are 100 Chinese ones of 3 bytes
        // and 100 of 1 byte, so 400 bytes are encoded.
        QCOMPARE(header(record, "x-reason"), QString::fromLatin1(first200.toUtf8().toBase64()));
        QVERIFY(!logPart(record, first200).startsWith("<no header line>"));
    }
}

void TestLogUploader::unusableTokenDoesNothing_data()
{
    QTest::addColumn<QString>("token");
    QTest::newRow("empty") << QString();
    // It would end the header and start another one.
    QTest::newRow("line break") << QStringLiteral("abc\r\nX-Injected: yes");
}

void TestLogUploader::unusableTokenDoesNothing()
{
    QFETCH(QString, token);
    QVERIFY(writeFile(m_log, "line\r\n"));
    const QString reason = QStringLiteral("no token ") + QString::fromLatin1(QTest::currentDataTag());
    upload(reason, token);
    QCOMPARE(m_uploader.uploadsInFlight(), 0);
    // Not even a line about the refusal is written, so the file still holds exactly what the test
    // put there.
    QCOMPARE(readFile(m_log), QByteArray("line\r\n"));

    // Nothing was read and the reason is still free.
    upload(reason, QStringLiteral("good"));
    QTRY_COMPARE(uploadLines().size(), 1);
    const QJsonArray sent = requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(header(sent.at(0), "authorization"), QStringLiteral("Bearer good"));
    QVERIFY(!sent.at(0).toObject().value(QStringLiteral("headers")).toObject().contains(QStringLiteral("x-injected")));
    QCOMPARE(logPart(sent.at(0), reason), QByteArray("line\r\n"));
}

// A failing HTTP status decides first, whatever the body says. With status 200 only a JSON object
// whose "code" is a number other than 0 makes the upload fail; no body, other text, an array, or
// "401" as a string all count as sent.
void TestLogUploader::replyDecidesTheOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    // "sent", "no error" (failed with the text of a reply without error), or "error".
    QTest::addColumn<QString>("outcome");

    const QByteArray json("application/json");
    QTest::newRow("code 0") << 200 << QByteArray("{\"code\":0}") << json << "sent";
    QTest::newRow("body not json") << 200 << QByteArray("accepted") << QByteArray("text/plain") << "sent";
    QTest::newRow("empty body") << 200 << QByteArray() << json << "sent";
    QTest::newRow("no code member") << 200 << QByteArray("{\"msg\":\"ok\"}") << json << "sent";
    QTest::newRow("code not a number") << 200 << QByteArray("{\"code\":\"401\"}") << json << "sent";
    QTest::newRow("json array") << 200 << QByteArray("[401]") << json << "sent";
    QTest::newRow("code 401") << 200 << QByteArray("{\"code\":401}") << json << "no error";
    QTest::newRow("code -1") << 200 << QByteArray("{\"code\":-1,\"msg\":\"bad\"}") << json << "no error";
    QTest::newRow("status 401") << 401 << QByteArray("{\"code\":0}") << json << "error";
    QTest::newRow("status 500") << 500 << QByteArray("{\"code\":0}") << json << "error";
}

void TestLogUploader::replyDecidesTheOutcome()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, outcome);
    QVERIFY(m_ui.service().setAnswer(kLogPath, status, body, contentType));
    QVERIFY(writeFile(m_log, "a line\r\n"));

    upload(QString::fromLatin1(QTest::currentDataTag()));
    QTRY_COMPARE(uploadLines().size(), 1);
    const QString size = QString::number(bodyOf(requests().at(0)).size());
    const QString line = uploadLines().constFirst();
    if (outcome == QLatin1String("sent")) {
        QCOMPARE(line, QStringLiteral("[bridge.uploadLog] sent (%1 B)").arg(size));
    } else if (outcome == QLatin1String("no error")) {
        // The transfer itself went well, so the reply has no error of its own and the line shows
        // Qt's default text.
        QCOMPARE(line, QStringLiteral("[bridge.uploadLog] failed: %1 (%2 B)").arg(noErrorText(), size));
    } else {
        // The wording for an HTTP error is Qt's, so it is only required to differ from the default
        // text. The size is reported for failures as well.
        const QRegularExpression failed(QStringLiteral("^\\[bridge\\.uploadLog\\] failed: (.+) \\(%1 B\\)$").arg(size));
        const QRegularExpressionMatch match = failed.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QVERIFY(match.captured(1) != noErrorText());
    }
}

void TestLogUploader::uploadInFlightLeavesNothingNew()
{
    // The service answers late, so the first upload has not ended (nor written its
    // outcome) when the second is asked for.
    QVERIFY(m_ui.service().setFault(kLogPath, QJsonArray{QJsonObject{{QStringLiteral("nth"), 1},
                                                                {QStringLiteral("delayMs"), 1500}}}));
    QVERIFY(writeFile(m_log, "only line\r\n"));
    upload(QStringLiteral("slow"));
    // The first upload moved the offset when it read the file, not when the answer came. This one
    // therefore finds nothing and sends nothing, and the count below stays at 1.
    upload(QStringLiteral("meanwhile"));
    QCOMPARE(m_uploader.uploadsInFlight(), 1);
    QVERIFY(uploadLines().isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(uploadLines().size(), 1, 10000);
    // 23 characters reach to the end of "sent" and leave out the size.
    QCOMPARE(uploadLines().constFirst().left(23), QStringLiteral("[bridge.uploadLog] sent"));
    QCOMPARE(requests().size(), 1);
    QCOMPARE(logPart(requests().at(0), QStringLiteral("slow")), QByteArray("only line\r\n"));
}

void TestLogUploader::stalledServiceFailsAndIsNotRepeated()
{
    // An uploader that gives up after 500 ms, in a bridge of its own for this case.
    LogUploader stalling(LogUploader::Timings{LogUploader::kRateLimitMs, 500, &m_clock});
    m_ui.close();
    QVERIFY(m_ui.open(BridgeTimings{{}, {}, &stalling}));
    // Runs on an early return too. Being declared after the local uploader, it is destroyed first,
    // so the bridge is back on m_uploader before the local one goes away; the wait lets its last
    // upload end first.
    const auto back = qScopeGuard([this, &stalling] {
        QTRY_COMPARE(stalling.uploadsInFlight(), 0);
        m_ui.close();
        QVERIFY(m_ui.open(BridgeTimings{{}, {}, &m_uploader}));
    });
    // Only the first request is held back, and 3000 ms is well over the 500 ms limit. The second
    // upload gets its answer in time.
    QVERIFY(m_ui.service().setFault(kLogPath, QJsonArray{QJsonObject{{QStringLiteral("nth"), 1},
                                                                {QStringLiteral("delayMs"), 3000}}}));
    QVERIFY(writeFile(m_log, "before the stall\r\n"));
    upload(QStringLiteral("stalled"));
    QTRY_COMPARE_WITH_TIMEOUT(uploadLines().size(), 1, 10000);
    const QString line = uploadLines().constFirst();
    QVERIFY2(line.startsWith(QLatin1String("[bridge.uploadLog] failed: ")), qPrintable(line));
    // Giving up must show as a real error, unlike a reply refused for its code.
    QVERIFY(!line.contains(noErrorText()));

    // The bytes of the failed upload are not sent again.
    QVERIFY(writeFile(m_log, "after the stall\r\n", QIODevice::Append));
    const QByteArray expected = readFile(m_log).mid(int(qstrlen("before the stall\r\n")));
    upload(QStringLiteral("after"));
    QTRY_COMPARE(uploadLines().size(), 2);
    QCOMPARE(uploadLines().constLast().left(23), QStringLiteral("[bridge.uploadLog] sent"));
    // The stalled request was recorded by the service as well, although the uploader had given up
    // on it, so the later one is at index 1.
    QTRY_COMPARE(requests().size(), 2);
    QCOMPARE(logPart(requests().at(1), QStringLiteral("after")), expected);
}

void TestLogUploader::environmentAddressIsUsedUnchanged()
{
    const QString path = QStringLiteral("/collect/v2/log");
    // The query holds an escaped space, which would show if the address were decoded or put
    // together again on its way.
    const QString address = m_ui.service().baseUrl() + path + QStringLiteral("?src=orvex&x=a%20b");
    QVERIFY(m_ui.service().setAnswer(path, 200, "{\"code\":0}"));
    qputenv("VELMORA_LOG_URL", address.toUtf8());
    const auto restore = qScopeGuard([this] { qputenv("VELMORA_LOG_URL", m_ui.service().url(kLogPath).toString().toUtf8()); });
    QVERIFY(writeFile(m_log, "line\r\n"));

    upload(QStringLiteral("elsewhere"), QStringLiteral("tok"));
    QTRY_COMPARE(uploadLines().size(), 1);
    QCOMPARE(uploadLines().constFirst().left(23), QStringLiteral("[bridge.uploadLog] sent"));
    // The service is asked by path without the query, while the record's own path has the query on
    // it.
    const QJsonArray sent = m_ui.service().requests(path);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).toObject().value(QStringLiteral("path")).toString(), path + QStringLiteral("?src=orvex&x=a%20b"));
    QCOMPARE(header(sent.at(0), "authorization"), QStringLiteral("Bearer tok"));
    QCOMPARE(header(sent.at(0), "x-client-version"), QStringLiteral("2.31"));
    QCOMPARE(header(sent.at(0), "x-reason"), QString::fromLatin1(QByteArray("elsewhere").toBase64()));
    QCOMPARE(header(sent.at(0), "content-type"), QStringLiteral("text/plain; charset=utf-8"));
    QCOMPARE(logPart(sent.at(0), QStringLiteral("elsewhere")), QByteArray("line\r\n"));
    // The address replaces the usual one; nothing goes to both.
    QCOMPARE(requests().size(), 0);
}


void TestLogUploader::pageTextOfAnyLengthMakesASmallBody()
{
    // A file name of the page's choosing, far too long for any file system: the layout
    // job refuses it, and its lines hold a bounded part of it, so the upload stays small.
    const QString name = QString(3 * 1000 * 1000, QLatin1Char('n')) + QStringLiteral(".docx");
    // An empty id is the refusal. The test writes no log itself: the lines about this call are all
    // there is to upload.
    QCOMPARE(m_ui.caller().call(QStringLiteral("prepBegin"), {name}).toString(), QString());
    upload(QStringLiteral("after a long name"));
    QTRY_COMPARE(uploadLines().size(), 1);
    const QByteArray part = logPart(requests().at(0), QStringLiteral("after a long name"));
    QVERIFY2(part.contains("[prep] begin failed: "), part.left(300).constData());
    QVERIFY(part.contains("…(+"));
    // Allows four texts of kLogTextMaxChars characters at 3 bytes each, the most UTF-8 needs for
    // one UTF-16 unit. The name alone has 3000005 characters, so a single uncut copy would show.
    QVERIFY2(part.size() < 4 * kLogTextMaxChars * 3, qPrintable(QString::number(part.size())));
}

QTEST_MAIN(TestLogUploader)
#include "tst_loguploader.moc"
