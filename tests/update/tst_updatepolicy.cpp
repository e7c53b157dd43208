/*
 * Pins down, with Qt Test, the update decisions made from plain values: whether an install belongs
 * to a rollout, how long a server's Retry-After or a run of failures defers the next check, and
 * how the install id is stored. Most cases are tables: a _data slot fills rows and the slot of the
 * same name runs once per row. Time is passed in as a fixed instant and randomness as a fixed unit
 * or a hashed index, so expected values are exact. Only the install id cases touch the disk, each
 * in its own temporary folder, and they share no state with the others.
 */
#include "core/InstallId.h"
#include "update/RetryAfter.h"
#include "update/Rollout.h"
#include "update/UpdateDeferral.h"

#include "tests/support/TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Ids spread like random ones but the same at every run: SHA-256 of the index, cut to 128 bits.
QByteArray sampleId(int index)
{
    return QCryptographicHash::hash(QByteArray::number(index), QCryptographicHash::Sha256).left(16);
}

QJsonValue json(const char *text)
{
    // The text is wrapped in an object because a document holds an object or array at its top
    // level, while rows also pass bare values such as 10 or null. Text that does not parse comes
    // back as Undefined, so a typo in a row would read as an absent member and not as a malformed
    // one.
    return QJsonDocument::fromJson(QByteArray("{\"v\":") + text + "}").object().value(QLatin1String("v"));
}

// A Saturday. The dates in the Retry-After rows are written out relative to this instant, weekday
// included, so moving it means rewriting them.
const QDateTime kNow = QDateTime(QDate(2026, 12, 19), QTime(9, 0, 0), Qt::UTC);
// In milliseconds and 64-bit: a row value must have exactly the type its column was declared with,
// so 24 * kHour fits a qint64 column as it is, while bare literals there need a qint64() around
// them.
constexpr qint64 kHour = 3600LL * 1000;

} // namespace

// The rules shared by the client and the rollout simulator: the cohort, Retry-After,
// the back-off across starts; and the install id the cohort is drawn from.
class TestUpdatePolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rolloutReading_data()
    {
        QTest::addColumn<QString>("member"); // the JSON value of "rollout"; empty: absent
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("hundredths");
        const int valid = int(Rollout::State::Valid);
        const int malformed = int(Rollout::State::Malformed);
        // No rollout member means everyone is let in, unlike a member that is present but
        // unreadable, which lets in nobody. JSON null counts as present, hence its own row below.
        QTest::newRow("absent") << QString() << int(Rollout::State::Absent) << Rollout::kWhole;
        QTest::newRow("10 %") << R"({"percent":10,"salt":"2.40-r1"})" << valid << 1000;
        // The smallest share that can be expressed: 0.01 % is 1 hundredth, as 12.5 % is 1250.
        QTest::newRow("a hundredth") << R"({"percent":0.01,"salt":"r"})" << valid << 1;
        QTest::newRow("12.5 %") << R"({"percent":12.5,"salt":"r"})" << valid << 1250;
        // At 0 % and 100 % the answer is the same for every install, so nothing is drawn and the
        // salt may be missing. Any share in between needs one.
        QTest::newRow("halt needs no salt") << R"({"percent":0})" << valid << 0;
        QTest::newRow("whole needs no salt") << R"({"percent":100})" << valid << Rollout::kWhole;
        QTest::newRow("partial without salt") << R"({"percent":10})" << malformed << 0;
        QTest::newRow("empty salt") << R"({"percent":10,"salt":""})" << malformed << 0;
        QTest::newRow("salt not text") << R"({"percent":10,"salt":7})" << malformed << 0;
        QTest::newRow("percent as text") << R"({"percent":"10","salt":"r"})" << malformed << 0;
        QTest::newRow("no percent") << R"({"salt":"r"})" << malformed << 0;
        QTest::newRow("negative") << R"({"percent":-1,"salt":"r"})" << malformed << 0;
        QTest::newRow("above 100") << R"({"percent":100.5,"salt":"r"})" << malformed << 0;
        // 10.001 % would be 1000.1 hundredths. It is refused, not rounded to 1000.
        QTest::newRow("finer than a hundredth") << R"({"percent":10.001,"salt":"r"})" << malformed << 0;
        QTest::newRow("not an object") << R"(10)" << malformed << 0;
        QTest::newRow("null") << R"(null)" << malformed << 0;
        // In the raw string the backslash and the n stay two characters; the JSON parser turns
        // them into the line feed.
        QTest::newRow("salt with a line feed") << R"({"percent":10,"salt":"a\nb"})" << malformed << 0;
    }
    void rolloutReading()
    {
        QFETCH(QString, member);
        QFETCH(int, state);
        QFETCH(int, hundredths);
        const Rollout rollout =
            Rollout::read(member.isEmpty() ? QJsonValue(QJsonValue::Undefined) : json(member.toUtf8().constData()));
        QCOMPARE(int(rollout.state()), state);
        QCOMPARE(rollout.hundredths(), hundredths);
        // Whatever is not readable lets nobody in.
        if (state == int(Rollout::State::Malformed))
            QVERIFY(!rollout.includes(sampleId(1)));
    }

    void cohortShareFollowsThePercentage_data()
    {
        QTest::addColumn<int>("hundredths");
        QTest::newRow("1 %") << 100;
        QTest::newRow("10 %") << 1000;
        QTest::newRow("50 %") << 5000;
        QTest::newRow("99.5 %") << 9950;
    }
    void cohortShareFollowsThePercentage()
    {
        QFETCH(int, hundredths);
        // The product count * hundredths below is computed in int before the division: 100000 *
        // 9950 = 995,000,000 still fits, ten times as many ids would not.
        constexpr int count = 100000;
        const Rollout rollout = Rollout::of(hundredths, QStringLiteral("2.40-r1"));
        int in = 0;
        for (int i = 0; i < count; ++i)
            in += rollout.includes(sampleId(i)) ? 1 : 0;
        // The ids are fixed, so this is exact at every run; the bound is 5 standard deviations.
        const double expected = count * hundredths / 10000.0;
        // Binomial spread. For 1 % the expected count is 1000 and sigma about 31.5, so 843 to 1157
        // pass. A row of 0 or 10000 would make sigma 0 and fail even on an exact count, since the
        // comparison is strict.
        const double sigma = std::sqrt(expected * (1 - hundredths / 10000.0));
        QVERIFY2(std::fabs(in - expected) < 5 * sigma, qPrintable(QStringLiteral("%1 of %2").arg(in).arg(count)));
    }

    // Known answers, worked out apart from the client (Python's hmac: key = the install
    // id, message = "orvex-rollout\n" + salt, SHA-256, the first 8 bytes big-endian
    // modulo 10000): an install keeps its place across versions of the client, and a
    // swapped key and message, another byte order or another context all move it.
    void rolloutPosition_data()
    {
        QTest::addColumn<QByteArray>("installId");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<int>("position");
        const QByteArray id = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        // The first two rows share the id and differ in the salt, the first and third share the
        // salt and differ in the id: either one alone moves the position.
        QTest::newRow("a release") << id << QStringLiteral("2.40-r1") << 3987;
        QTest::newRow("the next release") << id << QStringLiteral("2.41-r1") << 7599;
        QTest::newRow("another install") << QByteArray::fromHex("ffeeddccbbaa99887766554433221100")
                                         << QStringLiteral("2.40-r1") << 8405;
        // Fixes how text outside ASCII becomes bytes before hashing; another encoding would give
        // another position.
        QTest::newRow("salt beyond ASCII") << QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")
                                           << QStringLiteral("发布-3") << 5508;
    }
    void rolloutPosition()
    {
        QFETCH(QByteArray, installId);
        QFETCH(QString, salt);
        QFETCH(int, position);
        QCOMPARE(Rollout::position(installId, salt), position);
    }

    // Whoever is in at 10 % must still be in at 50 % and 100 % under the same salt, so a release
    // already offered to an install is not withdrawn as the share grows. About 2000 of the 20000
    // ids reach the check.
    void raisingThePercentageKeepsTheCohort()
    {
        const QString salt = QStringLiteral("2.40-r1");
        for (int i = 0; i < 20000; ++i) {
            const QByteArray id = sampleId(i);
            if (Rollout::of(1000, salt).includes(id))
                QVERIFY(Rollout::of(5000, salt).includes(id) && Rollout::of(10000, salt).includes(id));
        }
    }

    void anotherReleaseDrawsAnotherCohort()
    {
        constexpr int count = 20000;
        const Rollout first = Rollout::of(1000, QStringLiteral("2.40-r1"));
        const Rollout second = Rollout::of(1000, QStringLiteral("2.41-r1"));
        int both = 0;
        int inFirst = 0;
        for (int i = 0; i < count; ++i) {
            const bool a = first.includes(sampleId(i));
            inFirst += a;
            // Of some 2000 ids in the first cohort about 200 should be in both, and roughly 100 to
            // 300 pass. A salt without effect would give all 2000, cohorts that exclude each other
            // 0.
            both += a && second.includes(sampleId(i));
        }
        // Independent draws: about 10 % of the first cohort is in the second too, not all of it.
        QVERIFY2(both > inFirst * 0.05 && both < inFirst * 0.15, qPrintable(QStringLiteral("%1 of %2").arg(both).arg(inFirst)));
    }

    // An empty id is what InstallId::obtain returns when nothing can be stored. Such an install
    // has no place to draw, so even 99.99 % leaves it out, while a whole or an absent rollout
    // takes it in.
    void noInstallIdTakesPartOnlyInAWholeRollout()
    {
        QVERIFY(!Rollout::of(9999, QStringLiteral("r")).includes(QByteArray()));
        QVERIFY(Rollout::of(Rollout::kWhole, QString()).includes(QByteArray()));
        QVERIFY(Rollout().includes(QByteArray()));
        QVERIFY(!Rollout::of(0, QString()).includes(sampleId(3)));
    }

    void retryAfter_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("waitMs");
        const int wait = int(RetryAfter::Kind::Wait);
        const int none = int(RetryAfter::Kind::None);
        const int clock = int(RetryAfter::Kind::ClockProblem);
        QTest::newRow("seconds") << QByteArray("120") << wait << qint64(120000);
        QTest::newRow("zero") << QByteArray("0") << wait << qint64(0);
        QTest::newRow("spaces around") << QByteArray(" 30 ") << wait << qint64(30000);
        // A count of seconds does not depend on the local clock, so a long one is simply cut:
        // 1000000 s, over 11 days, becomes 86,400,000 ms.
        QTest::newRow("clamped to 24 h") << QByteArray("1000000") << wait << 24 * kHour;
        // Larger than any 64-bit integer, yet still a valid number of seconds: it must end at the
        // limit, not as None through a failed conversion.
        QTest::newRow("too many digits to count") << QByteArray("99999999999999999999") << wait << 24 * kHour;
        QTest::newRow("date in 10 minutes") << QByteArray("Sat, 19 Dec 2026 09:10:00 GMT") << wait << qint64(600000);
        // A date already past is a valid header with nothing left to wait, which differs from
        // None, where the header says nothing usable.
        QTest::newRow("date just past") << QByteArray("Sat, 19 Dec 2026 08:59:00 GMT") << wait << qint64(0);
        QTest::newRow("date 24 h ahead") << QByteArray("Sun, 20 Dec 2026 09:00:00 GMT") << wait << 24 * kHour;
        // One second past the limit. A date is measured against the local clock, so one too far
        // ahead is reported as a clock problem and gives no wait, where seconds would be clamped.
        QTest::newRow("date more than 24 h ahead") << QByteArray("Sun, 20 Dec 2026 09:00:01 GMT") << clock << qint64(0);
        QTest::newRow("date a year ahead") << QByteArray("Sun, 19 Dec 2027 09:00:00 GMT") << clock << qint64(0);
        // The two-digit year 26 has to be read as 2026.
        QTest::newRow("RFC 850 date") << QByteArray("Saturday, 19-Dec-26 09:01:00 GMT") << wait << qint64(60000);
        // This form names no zone and is taken as UTC: 09:02 is two minutes after kNow.
        QTest::newRow("asctime date") << QByteArray("Sat Dec 19 09:02:00 2026") << wait << qint64(120000);
        QTest::newRow("negative") << QByteArray("-5") << none << qint64(0);
        QTest::newRow("fraction") << QByteArray("1.5") << none << qint64(0);
        QTest::newRow("words") << QByteArray("soon") << none << qint64(0);
        QTest::newRow("empty") << QByteArray() << none << qint64(0);
    }
    void retryAfter()
    {
        QFETCH(QByteArray, header);
        QFETCH(int, kind);
        QFETCH(qint64, waitMs);
        const RetryAfter parsed = RetryAfter::parse(header, kNow, 24 * kHour);
        QCOMPARE(int(parsed.kind()), kind);
        QCOMPARE(parsed.waitMs(), waitMs);
    }

    // The wait is one hour doubled for each further failure, cut at 24 hours, then multiplied by
    // 0.5 + unit. Unit 0.5 is therefore the plain value, and 0 and 1 give half and one and a half
    // times it.
    void backoff_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<double>("unit");
        QTest::addColumn<qint64>("expectedMs");
        QTest::newRow("first, middle of the spread") << 1 << 0.5 << kHour;
        QTest::newRow("first, lowest") << 1 << 0.0 << kHour / 2;
        QTest::newRow("first, highest") << 1 << 1.0 << kHour * 3 / 2;
        QTest::newRow("second doubles") << 2 << 0.5 << 2 * kHour;
        QTest::newRow("fifth") << 5 << 0.5 << 16 * kHour;
        // Doubling alone would give 32 hours here.
        QTest::newRow("sixth reaches the limit") << 6 << 0.5 << 24 * kHour;
        // Doubling 399 times exceeds any integer type, so the limit has to take effect without the
        // full product being computed in one.
        QTest::newRow("far past the limit") << 400 << 0.5 << 24 * kHour;
        // The spread comes after the limit: 24 h * 1.5 = 36 h. That makes 36 hours the longest
        // back-off, the bound the deferralHolds rows rely on.
        QTest::newRow("limit, highest") << 9 << 1.0 << 36 * kHour;
    }
    void backoff()
    {
        QFETCH(int, failures);
        QFETCH(double, unit);
        QFETCH(qint64, expectedMs);
        QCOMPARE(UpdateDeferral::backoffMs(failures, unit, UpdateDeferral::Policy()), expectedMs);
    }

    void deferralHolds_data()
    {
        QTest::addColumn<qint64>("untilFromNowMs");
        QTest::addColumn<int>("cause");
        QTest::addColumn<bool>("holds");
        const int retryAfter = int(UpdateDeferral::Cause::RetryAfter);
        const int backoff = int(UpdateDeferral::Cause::Backoff);
        QTest::newRow("retry-after ahead") << qint64(60000) << retryAfter << true;
        QTest::newRow("retry-after past") << qint64(-1) << retryAfter << false;
        // The end is exclusive: at the very millisecond it names, the deferral is over.
        QTest::newRow("retry-after now") << qint64(0) << retryAfter << false;
        QTest::newRow("longest back-off ahead") << 36 * kHour << backoff << true;
        // Without a cause an end time still ahead defers nothing.
        QTest::newRow("no cause") << qint64(60000) << int(UpdateDeferral::Cause::None) << false;
        // Further than any deferral reaches: the clock was set back since it was stored.
        QTest::newRow("beyond reach: clock set back") << 36 * kHour + 1 << backoff << false;
    }
    void deferralHolds()
    {
        QFETCH(qint64, untilFromNowMs);
        QFETCH(int, cause);
        QFETCH(bool, holds);
        const qint64 now = kNow.toMSecsSinceEpoch();
        const UpdateDeferral deferral(now + untilFromNowMs, UpdateDeferral::Cause(cause), 1);
        QCOMPARE(deferral.holdsAt(now, UpdateDeferral::Policy()), holds);
    }

    // Each call takes the count so far and returns a new deferral, so the caller has to carry
    // failures() along. afterFailure adds one to it, while afterRetryAfter keeps it: the streak
    // stays at 2, and the 48 hours asked for are cut to 24.
    void failuresInARowAndRetryAfterKeepTheStreak()
    {
        const UpdateDeferral::Policy policy;
        const qint64 now = kNow.toMSecsSinceEpoch();
        UpdateDeferral d = UpdateDeferral::afterFailure(now, 0, 0.5, policy);
        QCOMPARE(d.failures(), 1);
        QCOMPARE(d.untilMs(), now + kHour);
        d = UpdateDeferral::afterFailure(now, d.failures(), 0.5, policy);
        QCOMPARE(d.untilMs(), now + 2 * kHour);
        d = UpdateDeferral::afterRetryAfter(now, 48 * kHour, d.failures(), policy);
        QCOMPARE(d.cause(), UpdateDeferral::Cause::RetryAfter);
        QCOMPARE(d.failures(), 2);
        QCOMPARE(d.untilMs(), now + 24 * kHour);
    }

    void installIdIsCreatedOnceAndKept()
    {
        QTemporaryDir dir;
        // This folder does not exist yet, so obtain has to create it as well as the file.
        const QString folder = dir.filePath(QStringLiteral("data folder"));
        const QByteArray id = InstallId::obtain(folder);
        QCOMPARE(id.size(), 16);
        QCOMPARE(InstallId::obtain(folder), id);
        QCOMPARE(readFile(InstallId::filePath(folder)).trimmed(), id.toHex());
        // Another folder (another user) draws another one.
        QTemporaryDir other;
        QVERIFY(InstallId::obtain(other.path()) != id);
        // Hidden files are listed too, so a temporary file left over from writing the id would
        // show up here.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("install_id")});
    }

    void unreadableInstallIdIsReplaced_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        // 16 hex digits are only 8 bytes, half an id.
        QTest::newRow("too short") << QByteArray("0123456789abcdef");
        // The length of 32 is right, so only the digits give it away. QByteArray::fromHex skips
        // invalid characters, which leaves 15 bytes here.
        QTest::newRow("not hexadecimal") << QByteArray("zz23456789abcdef0123456789abcdef");
    }
    void unreadableInstallIdIsReplaced()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(writeFile(InstallId::filePath(dir.path()), content));
        const QByteArray id = InstallId::obtain(dir.path());
        QCOMPARE(id.size(), 16);
        // Getting the same id again shows that the new one was written over the bad content and
        // not just returned.
        QCOMPARE(InstallId::obtain(dir.path()), id);
    }

    // Whatever lies at the name is read without waiting and replaced by a file with an id.
    void installIdThatIsNoRegularFileIsReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty folder") << QStringLiteral("folder");
        QTest::newRow("folder with a file") << QStringLiteral("full folder");
        QTest::newRow("larger than any id") << QStringLiteral("large");
#ifdef Q_OS_UNIX
        QTest::newRow("FIFO") << QStringLiteral("fifo");
        QTest::newRow("link to a folder") << QStringLiteral("link");
#endif
    }
    void installIdThatIsNoRegularFileIsReplaced()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = InstallId::filePath(dir.path());
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        if (kind == QLatin1String("folder") || kind == QLatin1String("full folder")) {
            QVERIFY(QDir().mkpath(path));
            // A folder with something in it cannot be removed by a plain rmdir, so it is a case
            // apart from the empty one.
            if (kind == QLatin1String("full folder"))
                QVERIFY(writeFile(path + QStringLiteral("/x"), "x"));
        } else if (kind == QLatin1String("large")) {
            // Starts with a well-formed id, so the first line alone looks fine; the padding brings
            // the file to 8225 bytes.
            QVERIFY(writeFile(path, QByteArray("00112233445566778899aabbccddeeff\n") + QByteArray(8192, ' ')));
        }
#ifdef Q_OS_UNIX
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(elsewhere));
            QVERIFY(writeFile(elsewhere + QStringLiteral("/kept"), "kept"));
            QVERIFY(QFile::link(elsewhere, path));
        }
#endif
        // A blocking open of the FIFO would never return here.
        const QByteArray id = InstallId::obtain(dir.path());
        QCOMPARE(id.size(), 16);
        // Built only after obtain has run, because QFileInfo caches what it finds.
        const QFileInfo info(path);
        // isFile() follows links and would also accept a link to a regular file, hence the second
        // condition.
        QVERIFY(info.isFile() && !info.isSymLink());
        QCOMPARE(InstallId::obtain(dir.path()), id);
        // The link itself has to go, not what it points to: clearing the path through the link
        // would delete this file.
        if (kind == QLatin1String("link"))
            QCOMPARE(readFile(elsewhere + QStringLiteral("/kept")), QByteArray("kept"));
    }

    void noInstallIdWhereNoneCanBeStored()
    {
        QTemporaryDir dir;
        // A regular file as the parent blocks the folder for every user, whereas missing write
        // permission would not stop root.
        QVERIFY(writeFile(dir.filePath(QStringLiteral("a file")), "x"));
        // A folder that cannot be made: no id at all, rather than a new one at every start.
        QVERIFY(InstallId::obtain(dir.filePath(QStringLiteral("a file/below"))).isEmpty());
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include after it is required
// because the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUpdatePolicy)
#include "tst_updatepolicy.moc"
