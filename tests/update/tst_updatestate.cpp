/*
 * Checks the update log and the JSON state file through the free functions that write and read
 * them, looking at the bytes on disk as well as at the values read back. init() gives each test
 * and each data row a new home with its own application data folder, and cleanup() drops it, so no
 * state file is carried from one row to the next. The usual course is to put a state file down or
 * leave it out, call a writer, and parse the file again with Qt's JSON classes. On Unix, two
 * further tests put FIFOs at the file names and cut the power at each file operation of one record
 * write.
 */
#include "tests/support/TestFiles.h"
#ifdef Q_OS_UNIX
#include "tests/support/PowerCutFiles.h"
#endif
#include "update/UpdateJournal.h"
#include "update/UpdateState.h"

#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Marks "no state file at all" in the tables.
const QByteArray kNoFile = QByteArrayLiteral("<no file>");

} // namespace

// Some slots bear the name of the function they test, such as isBlocked() and writeUpdateRecord().
// Inside the class the plain name finds the slot, which takes no arguments, so the calls need the
// leading :: to reach the free function.
class TestUpdateState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once, before the first init(), so the application names are set before a
    // home is made or a path is asked for.
    void initTestCase() { setOrvexAppNames(); }
    // Runs before each data row as well as before each plain test. When a check fails here, Qt
    // Test does not run the test function, so the tests can take m_folder as given.
    void init()
    {
        m_home = std::make_unique<TestHome>();
        QVERIFY(m_home->isValid());
        // The tests compare against this folder, list it and delete it, so it has to be the one
        // the path functions arrive at; paths() checks that it is.
        m_folder = m_home->makeAppDataFolder();
    }
    // Qt Test calls this after a failed row too, so a row that stops halfway leaves nothing for
    // the next one.
    void cleanup() { m_home.reset(); }

    // Spells both file names out. Nearly all other tests reach the files through these two
    // functions and would go on passing if a name changed.
    void paths()
    {
        QCOMPARE(updateLogPath(), m_folder + QStringLiteral("/update.log"));
        QCOMPARE(updateStatePath(), m_folder + QStringLiteral("/ota_state.json"));
    }

    // The messages hold a dash, Chinese text and full-width brackets, so finding them again after
    // QString::fromUtf8 also shows that the log is written as UTF-8.
    void journalLines()
    {
        appendUpdateLog(QStringLiteral("[ota] manifest signature INVALID/missing — ignored"));
        appendUpdateLog(QStringLiteral("[ota] FAILED: stage=download kind=network local=2.31 target=2.40 reason=下载失败（x）: a"));
        const QByteArray content = readFile(updateLogPath());
        // No byte order mark: the first byte of the log is the bracket of the first stamp, which
        // the last check of this test relies on.
        QVERIFY(!content.startsWith("\xEF\xBB\xBF"));
        // A line is a stamp such as [03-09 14:05:07.123], one space and the message, which the
        // group captures.
        const QRegularExpression line(
            QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] (.*)$"));
        const QList<QByteArray> lines = content.split('\n');
        // Two ended lines split into three parts, the last one empty. Without the final line end
        // there would be 2.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.last().isEmpty());
        QStringList messages;
        for (int i = 0; i < 2; ++i) {
            QByteArray physical = lines.at(i);
            // Where the line end is two bytes, splitting at the line feed leaves the carriage
            // return on the line. It has to be there, and it comes off before matching so that it
            // does not end up in the captured message.
            if (kTextEol.size() == 2) {
                QVERIFY(physical.endsWith('\r'));
                physical.chop(1);
            }
            const QRegularExpressionMatch match = line.match(QString::fromUtf8(physical));
            QVERIFY2(match.hasMatch(), physical.constData());
            messages << match.captured(1);
        }
        QCOMPARE(messages, (QStringList{QStringLiteral("[ota] manifest signature INVALID/missing — ignored"),
                                        QStringLiteral("[ota] FAILED: stage=download kind=network local=2.31 target=2.40 "
                                                       "reason=下载失败（x）: a")}));
        // Month and day are compared with the clock; the pattern above has checked no more than
        // the form of the stamp.
        const QString today = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd"));
        QVERIFY(content.startsWith('[' + today.toLatin1()));
    }

    // A message with line feeds stays one log entry: its later lines follow without a stamp, so
    // they can be told from new entries.
    void multiLineMessageStampsOnlyItsFirstLine()
    {
        appendUpdateLog(QStringLiteral("[ota] manifest fetch failed: first\nsecond\nthird"));
        const QByteArray content = readFile(updateLogPath());
        // The line feeds inside the message are written as kTextEol as well, not just the one that
        // ends the entry.
        QVERIFY(content.endsWith("] [ota] manifest fetch failed: first" + kTextEol + "second" + kTextEol + "third" + kTextEol));
        // One bracket comes from the stamp and one from "[ota]". A stamp on the second line as
        // well would make it 3.
        QCOMPARE(content.count('['), 2);
    }

    // The log does not create the data folder and loses the line when the folder is missing.
    // Writing a state record does create it, and from then on log lines are kept.
    void firstRunWithoutDataFolder()
    {
        QVERIFY(QDir(m_folder).removeRecursively());
        appendUpdateLog(QStringLiteral("[ota] lost"));
        QVERIFY(!QFileInfo::exists(m_folder));

        ::writeUpdateRecord(QStringLiteral("2.40"), QStringLiteral("check"), QStringLiteral("静默更新超时"));
        // A count of 1 read back from the file shows that this one call made both the folder and
        // the record.
        QCOMPARE(QJsonDocument::fromJson(readFile(updateStatePath())).object().value(QStringLiteral("failCount")).toInt(), 1);
        appendUpdateLog(QStringLiteral("[ota] kept"));
        const QByteArray journal = readFile(updateLogPath());
        QVERIFY(journal.endsWith("] [ota] kept" + kTextEol));
        QVERIFY(!journal.contains("lost"));
    }

    // The rows move one thing at a time away from the case that blocks: the same version text, a
    // count of 3, and an offered serial no higher than the recorded one.
    void isBlocked_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("serial"); // of the manifest offering the version; -1: none
        QTest::addColumn<bool>("blocked");
        // Three failed installs of 2.40, recorded with serial 17. The rows that use it change what
        // is offered, not what is stored.
        const QByteArray three = R"({"installFailures":{"version":"2.40","count":3,"serial":17}})";
        // Files of earlier versions of the program: a failed attempt of any kind was
        // counted there, and mostly the network's. They load, and block nothing.
        QTest::newRow("old record, failCount 1") << QByteArray(R"({"version":"2.40","failCount":1,"lastAttempt":1,"stage":"check","reason":"x"})")
                                                 << QStringLiteral("2.40") << qint64(-1) << false;
        QTest::newRow("old record, failCount 9")
            << QByteArray(R"({"version":"2.40","failCount":9,"lastAttempt":0})") << QStringLiteral("2.40") << qint64(-1)
            << false;
        // The offered serial is weighed against the recorded 17: with 17 or 16 the manifest is no
        // newer and the version stays blocked, with 18 it is newer and the version gets another
        // try.
        QTest::newRow("three failed installs, same serial") << three << QStringLiteral("2.40") << qint64(17) << true;
        QTest::newRow("three failed installs, lower serial") << three << QStringLiteral("2.40") << qint64(16) << true;
        QTest::newRow("three failed installs, higher serial") << three << QStringLiteral("2.40") << qint64(18) << false;
        QTest::newRow("three failed installs of another version") << three << QStringLiteral("2.41") << qint64(17)
                                                                  << false;
        // Read as numbers, 2.040 and 2.40 would be the same version and this row would be blocked.
        QTest::newRow("versions compare as text") << three << QStringLiteral("2.040") << qint64(17) << false;
        // One below the limit: the third failure is the one that blocks.
        QTest::newRow("two failed installs")
            << QByteArray(R"({"installFailures":{"version":"2.40","count":2,"serial":17}})") << QStringLiteral("2.40")
            << qint64(17) << false;
        // Here -1 is weighed against -1, which is not higher, so the block also works for
        // manifests without a serial.
        QTest::newRow("three, without serials")
            << QByteArray(R"({"installFailures":{"version":"2.40","count":3,"serial":-1}})") << QStringLiteral("2.40")
            << qint64(-1) << true;
        // Serial 0 is higher than the recorded -1, so the first manifest that carries a serial
        // lifts the block.
        QTest::newRow("three, recorded without a serial, offered with one")
            << QByteArray(R"({"installFailures":{"version":"2.40","count":3,"serial":-1}})") << QStringLiteral("2.40")
            << qint64(0) << false;
        // A count of the wrong JSON type is taken as no count; it is not converted to 3.
        QTest::newRow("count as text")
            << QByteArray(R"({"installFailures":{"version":"2.40","count":"3","serial":17}})") << QStringLiteral("2.40")
            << qint64(17) << false;
        QTest::newRow("failed installs not an object")
            << QByteArray(R"({"installFailures":3})") << QStringLiteral("2.40") << qint64(17) << false;
        // From here on the file as a whole is unusable or absent. That reads as no failures, so a
        // damaged file does not hold an update back.
        QTest::newRow("not JSON") << QByteArray("installFailures=3") << QStringLiteral("2.40") << qint64(-1) << false;
        QTest::newRow("JSON but not an object") << QByteArray(R"([{"installFailures":{"version":"2.40","count":3}}])")
                                                << QStringLiteral("2.40") << qint64(-1) << false;
        QTest::newRow("empty file") << QByteArray() << QStringLiteral("2.40") << qint64(-1) << false;
        QTest::newRow("no file") << kNoFile << QStringLiteral("2.40") << qint64(-1) << false;
    }
    void isBlocked()
    {
        QFETCH(QByteArray, state);
        QFETCH(QString, version);
        QFETCH(qint64, serial);
        QFETCH(bool, blocked);
        // An empty file is a case of its own in the table, so an empty QByteArray could not stand
        // for "no file"; the marker does, and then nothing is written.
        if (state != kNoFile)
            QVERIFY(writeFile(updateStatePath(), state));
        QCOMPARE(::isBlocked(version, serial), blocked);
    }

    // Takes both members through their life in one file: a pending install is stored and taken
    // once, failures add up to the block, another version starts over, and clearing leaves the
    // members of the old record alone.
    void installFailuresAndPendingInstall()
    {
        // An old file: its record is kept as it is beside the new members.
        const QByteArray old = R"({"version":"2.40","failCount":1,"lastAttempt":5,"stage":"download","reason":"r"})";
        QVERIFY(writeFile(updateStatePath(), old));
        QCOMPARE(::storedInstallFailures().count, 0);
        QCOMPARE(::takePendingInstall().count, 0);
        // Compared as bytes, so a rewrite with the same values in another layout would show as
        // well.
        QCOMPARE(readFile(updateStatePath()), old); // nothing to take, nothing written

        ::storePendingInstall(QStringLiteral("2.40"), 17);
        const VersionAttempt pending = ::takePendingInstall();
        QCOMPARE(pending.version, QStringLiteral("2.40"));
        QCOMPARE(pending.serial, qint64(17));
        // A stored pending install comes back with count 1, while count 0 is the answer when there
        // is none. That is how a caller tells the two apart.
        QCOMPARE(pending.count, 1);
        QCOMPARE(::takePendingInstall().count, 0); // taken once

        // The return value is the count after adding, so the caller does not have to read the file
        // again.
        QCOMPARE(::addInstallFailure(QStringLiteral("2.40"), 17), 1);
        QCOMPARE(::addInstallFailure(QStringLiteral("2.40"), 17), 2);
        QVERIFY(!::isBlocked(QStringLiteral("2.40"), 17));
        // The same version under a higher serial adds to the count and also moves the recorded
        // serial from 17 to 18. Hence 18 is blocked in the next line and 19 is not.
        QCOMPARE(::addInstallFailure(QStringLiteral("2.40"), 18), 3);
        QVERIFY(::isBlocked(QStringLiteral("2.40"), 18));
        QVERIFY(!::isBlocked(QStringLiteral("2.40"), 19));
        // Another version starts its own count.
        QCOMPARE(::addInstallFailure(QStringLiteral("2.41"), 19), 1);
        // One version is counted at a time: the record for 2.41 took the place of the three
        // failures of 2.40, which is therefore offered again.
        QVERIFY(!::isBlocked(QStringLiteral("2.40"), 18));
        ::clearInstallFailures();
        QCOMPARE(::storedInstallFailures().count, 0);
        // Clearing takes out the failed installs and nothing else; the diagnostic record from the
        // old file is still there with its own values.
        const QJsonObject state = QJsonDocument::fromJson(readFile(updateStatePath())).object();
        QCOMPARE(state.value(QStringLiteral("failCount")).toInt(), 1);
        QCOMPARE(state.value(QStringLiteral("reason")).toString(), QStringLiteral("r"));
    }

    // The failCount column is the count expected after one more record for 2.40 has been written
    // over the previous file.
    void writeUpdateRecord_data()
    {
        QTest::addColumn<QByteArray>("previous");
        QTest::addColumn<qint64>("failCount");
        QTest::newRow("first record") << kNoFile << qint64(1);
        // The stored 2 belongs to the version now being recorded, so it goes on to 3.
        QTest::newRow("same version counts on")
            << QByteArray(R"({"version":"2.40","failCount":2,"lastAttempt":5,"stage":"download","reason":"r"})")
            << qint64(3);
        // A count of 0 and a missing count both mean no earlier failure, and the new record makes
        // it 1.
        QTest::newRow("same version, count 0") << QByteArray(R"({"version":"2.40","failCount":0})") << qint64(1);
        QTest::newRow("same version, count missing") << QByteArray(R"({"version":"2.40"})") << qint64(1);
        // The 7 belongs to 2.39 and is dropped with it.
        QTest::newRow("another version starts at 1") << QByteArray(R"({"version":"2.39","failCount":7})")
                                                     << qint64(1);
        // The length is given because the text starts with a zero byte, where a C string would
        // end. The two escapes and the seven letters make 9.
        QTest::newRow("not JSON is replaced") << QByteArray("\x00\x01garbage", 9) << qint64(1);
    }
    void writeUpdateRecord()
    {
        QFETCH(QByteArray, previous);
        QFETCH(qint64, failCount);
        if (previous != kNoFile)
            QVERIFY(writeFile(updateStatePath(), previous));
        // The two clock readings enclose the call, so the stamp can be checked against a range
        // when its exact millisecond is not known.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        ::writeUpdateRecord(QStringLiteral("2.40"), QStringLiteral("verify"), QStringLiteral("更新包校验失败，已取消安装"));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        const QByteArray content = readFile(updateStatePath());
        // The opening brace and the five members each end a line, which makes 6. A line end after
        // the closing brace would make 7, hence the lower bound.
        QVERIFY(content.count('\n') >= 6); // indented, one key per line
        const QJsonObject state = QJsonDocument::fromJson(content).object();
        // QJsonObject returns its keys sorted, so the list is alphabetical. Comparing it whole
        // also shows that no other member was written.
        QCOMPARE(state.keys(), (QStringList{QStringLiteral("failCount"), QStringLiteral("lastAttempt"),
                                            QStringLiteral("reason"), QStringLiteral("stage"),
                                            QStringLiteral("version")}));
        QCOMPARE(state.value(QStringLiteral("version")).toString(), QStringLiteral("2.40"));
        QCOMPARE(state.value(QStringLiteral("failCount")).toInteger(), failCount);
        QCOMPARE(state.value(QStringLiteral("stage")).toString(), QStringLiteral("verify"));
        QCOMPARE(state.value(QStringLiteral("reason")).toString(), QStringLiteral("更新包校验失败，已取消安装"));
        const qint64 stamp = state.value(QStringLiteral("lastAttempt")).toInteger();
        QVERIFY(stamp >= before && stamp <= after);
        // The record is for diagnosis: it blocks nothing.
        QVERIFY(!::isBlocked(QStringLiteral("2.40"), -1));
    }

#ifdef Q_OS_UNIX
    void fifoAtTheStateFileAndJournal()
    {
        // Read at every start: a FIFO at the name must not hold it up, and the next
        // record takes its place.
        QCOMPARE(::mkfifo(QFile::encodeName(updateStatePath()).constData(), 0600), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(updateLogPath()).constData(), 0600), 0);
        appendUpdateLog(QStringLiteral("[ota] manifest fetch failed: x"));
        // Opening a FIFO for writing normally waits for a reader, so getting here at all shows
        // that the log did not wait. The line is lost and the FIFO stays, unlike at the state
        // file, where the next record replaces it.
        QVERIFY(!QFileInfo(updateLogPath()).isFile());
        // Nothing writes to the FIFO, so a plain blocking open would hang here. It has to return
        // and count as an empty state.
        QCOMPARE(::takePendingInstall().count, 0);
        ::writeUpdateRecord(QStringLiteral("2.40"), QStringLiteral("download"), QStringLiteral("r"));
        QVERIFY(QFileInfo(updateStatePath()).isFile());
        QCOMPARE(QJsonDocument::fromJson(readFile(updateStatePath())).object().value(QStringLiteral("reason")).toString(),
                 QStringLiteral("r"));
    }

    void powerCutAtEveryOperation_data()
    {
        QTest::addColumn<QByteArray>("previous");
        QTest::addColumn<qint64>("failCount"); // of the new record
        QTest::newRow("first record") << kNoFile << qint64(1);
        QTest::newRow("same version counts on")
            << QByteArray(R"({"version":"2.40","failCount":2,"lastAttempt":5,"stage":"download","reason":"r"})")
            << qint64(3);
        QTest::newRow("another version") << QByteArray(R"({"version":"2.39","failCount":7})") << qint64(1);
    }
    void powerCutAtEveryOperation()
    {
        // The record written by the handoff right before the updater runs: after a power cut
        // at any moment the file holds the previous record or the new one, whole.
        QFETCH(QByteArray, previous);
        QFETCH(qint64, failCount);
        int operations = 0;
        int oldOutcomes = 0;
        int newOutcomes = 0;
        QStringList trace;
        // The pass with cut 0 runs to the end and sets the number of operations, and the bound is
        // read again after it. With 8 operations, for example, the cuts 1 to 8 follow, each on a
        // file put back to its previous state.
        for (int cut = 0; cut == 0 || cut <= operations; ++cut) {
            QFile::remove(updateStatePath());
            if (previous != kNoFile)
                QVERIFY(writeFile(updateStatePath(), previous));
            PowerCutFiles layer({m_folder}, cut);
            {
                // The layer is in use inside this block alone; the checks after it look at what is
                // really in the folder.
                const FileOperationsScope scope(&layer);
                ::writeUpdateRecord(QStringLiteral("2.40"), QStringLiteral("handoff"), QStringLiteral("pre-handoff"));
            }
            if (cut == 0) {
                operations = layer.operations();
                trace = layer.trace();
                QVERIFY(!layer.powerLost());
                // This pass must end with the new record, so it shows that the record lasts once
                // the call has returned, with no later flush needed.
                layer.cutNow(); // right after the record was written
            } else {
                QVERIFY(layer.powerLost());
            }
            // An absent file becomes the marker, which is also what previous holds in the "first
            // record" row, so the same comparison covers that row too.
            const QByteArray content = QFileInfo::exists(updateStatePath()) ? readFile(updateStatePath()) : kNoFile;
            const QJsonObject state = QJsonDocument::fromJson(content).object();
            // The version alone does not tell the records apart: in the row that counts on, both
            // are for 2.40. Count, reason and number of members together leave no room for a
            // mixture of the two.
            const bool isNew = state.value(QStringLiteral("version")).toString() == QLatin1String("2.40")
                               && state.value(QStringLiteral("failCount")).toInteger() == failCount
                               && state.value(QStringLiteral("reason")).toString() == QLatin1String("pre-handoff")
                               && state.size() == 5;
            // Cuts are numbered from 1 and the trace from 0, so cut 3 is shown with trace entry 2.
            // Cut 0 has no operation to name.
            const QString where = QStringLiteral("cut at %1 (%2)").arg(cut).arg(cut > 0 ? trace.value(cut - 1) : QString());
            QVERIFY2(content == previous || isNew, qPrintable(where + QStringLiteral(": ") + QString::fromUtf8(content)));
            if (cut == 0)
                QVERIFY(isNew);
            else
                ++(isNew ? newOutcomes : oldOutcomes);
            // Nothing else is left in the folder.
            QCOMPARE(QDir(m_folder).entryList(QDir::Files | QDir::Hidden),
                     content == kNoFile ? QStringList() : QStringList{QStringLiteral("ota_state.json")});
        }
        qInfo("%d operations (%s): cut before each, %d old, %d new, 0 other; cut after the record: new", operations,
              qPrintable(trace.join(QStringLiteral(", "))), oldOutcomes, newOutcomes);
        // One outcome for each cut; the pass with cut 0 is not counted in either.
        QCOMPARE(oldOutcomes + newOutcomes, operations);
    }
#endif

    // The serial and the deferral live in the same file as the record: each writer keeps
    // what the others wrote, and a record of the older form reads as before.
    void eachWriterKeepsTheOthersMembers()
    {
        QVERIFY(writeFile(updateStatePath(),
                          R"({"version":"2.40","failCount":1,"lastAttempt":5,"stage":"download","reason":"r"})"));
        // A file of the older form has neither member; -1 stands for no accepted serial, as it
        // does in the isBlocked() rows.
        QCOMPARE(::acceptedSerial(), qint64(-1));
        QVERIFY(::storedDeferral().isNone());

        ::storeAcceptedSerial(12);
        ::storeDeferral(UpdateDeferral(1000, UpdateDeferral::Cause::RetryAfter, 2));
        QCOMPARE(::addInstallFailure(QStringLiteral("2.40"), 12), 1);
        ::storePendingInstall(QStringLiteral("2.40"), 12);
        QCOMPARE(::acceptedSerial(), qint64(12));
        ::writeUpdateRecord(QStringLiteral("2.40"), QStringLiteral("handoff"), QStringLiteral("pre-handoff"));
        // Writing a record replaces its own five members, and the serial has to come through that
        // rewrite.
        QCOMPARE(::acceptedSerial(), qint64(12));
        const UpdateDeferral deferral = ::storedDeferral();
        QCOMPARE(deferral.untilMs(), qint64(1000));
        QCOMPARE(deferral.cause(), UpdateDeferral::Cause::RetryAfter);
        QCOMPARE(deferral.failures(), 2);
        QJsonObject state = QJsonDocument::fromJson(readFile(updateStatePath())).object();
        // The old record already held one failure of 2.40, so the handoff record makes it 2. The
        // installFailures count is kept apart from it and is still 1.
        QCOMPARE(state.value(QStringLiteral("failCount")).toInteger(), 2);
        QCOMPARE(state.value(QStringLiteral("deferredBy")).toString(), QStringLiteral("retry-after"));
        QCOMPARE(::storedInstallFailures().count, 1);
        QCOMPARE(::takePendingInstall().version, QStringLiteral("2.40"));
        ::clearInstallFailures();

        ::storeDeferral(UpdateDeferral());
        // Taking the pending install, clearing the failures and storing an empty deferral each
        // remove their members from the file. What remains is the record's five and the serial.
        state = QJsonDocument::fromJson(readFile(updateStatePath())).object();
        QCOMPARE(state.keys(), (QStringList{QStringLiteral("failCount"), QStringLiteral("lastAttempt"),
                                            QStringLiteral("reason"), QStringLiteral("serial"), QStringLiteral("stage"),
                                            QStringLiteral("version")}));
    }

    void unreadableMembersCountAsNone_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::newRow("serial as text") << QByteArray(R"({"serial":"12","deferredUntil":"5","deferredBy":"back-off"})");
        // The types are right here, but the values are outside what the program writes: a serial
        // below 0 and a cause it does not know.
        QTest::newRow("negative serial, unknown cause") << QByteArray(R"({"serial":-4,"deferredUntil":5,"deferredBy":"later"})");
        QTest::newRow("not JSON") << QByteArray("serial=12");
    }
    void unreadableMembersCountAsNone()
    {
        QFETCH(QByteArray, state);
        QVERIFY(writeFile(updateStatePath(), state));
        QCOMPARE(::acceptedSerial(), qint64(-1));
        // Time 0 lies before the 5 in the first two rows, so a deferral that was believed would
        // hold here.
        QVERIFY(!::storedDeferral().holdsAt(0, UpdateDeferral::Policy()));
    }

private:
    // A pointer, so that init() can build a new home for each row and cleanup() can end it before
    // the next one.
    std::unique_ptr<TestHome> m_home;
    // The application data folder inside m_home. A test may delete it, as
    // firstRunWithoutDataFolder() does, since the next row gets another.
    QString m_folder;
};

QTEST_GUILESS_MAIN(TestUpdateState)
#include "tst_updatestate.moc"
