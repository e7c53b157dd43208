/*
 * Runs the update client as a separate process against a local service and judges it by exit code,
 * journal, stored state and the requests the service received. A case lays out a 2.31 install,
 * publishes 2.40, and then varies the signed manifest, the service's answers or the stored state.
 * Exit code 0 goes with a hand-off to the updater, 3 with a start that installs nothing. Journal,
 * state and request counts carry over between the starts of one case, so cases with several starts
 * count across them and move the stored deferral time into the past instead of waiting.
 */
#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include "core/AppPaths.h"
#include "core/InstallId.h"
#include "platform/UpdateFileNames.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VendorService.h"
#include "tests/update/PublishTool.h"
#include "update/Rollout.h"
#include "update/UpdateManifest.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QTest>

namespace {

// A pointer to a static member function, so the cases can write rule({{...}}) for one fault. "nth"
// picks a single request, "from" and "times" a run of them; a rule with none of these is used
// where the fault must last until it is taken away.
constexpr auto rule = &UpdateScenario::faultRule;
// A fixed id of 16 bytes, written to the id file as 32 hex digits, so that stagedRollout knows its
// position before the client starts.
const QByteArray kInstallId = QByteArray::fromHex("00112233445566778899aabbccddeeff");
// Differs from "2.40", which is the salt when none is given, so a journal line with this text
// shows that the published salt was used.
const QString kSalt = QStringLiteral("2.40-r1");

// Turns hundredths of a percent into the text for the --rollout option: 4201 becomes "42.01" and 5
// becomes "0.05". Two decimals hold the whole value, so a share one step above a position is not
// rounded back onto it.
QString percentOf(int hundredths)
{
    return QString::number(hundredths / 100.0, 'f', 2);
}

// HTTP dates have English day and month names whatever the machine's language, hence the C locale.
// The time is converted to UTC first because GMT is fixed text in the pattern, not worked out from
// the value. Fractions of a second are lost.
QString httpDate(const QDateTime &time)
{
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

// Turns the milliseconds kept in deferredUntil into the UTC text that the journal shows for the
// same moment.
QString stamp(qint64 msecs)
{
    return utcTimestampText(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
}

// Replaces the whole state file. To change one member between two starts, pass a copy of the
// current state with that member altered; a fresh object would drop the rest, such as the count of
// back-off failures.
void writeState(const QJsonObject &state)
{
    QVERIFY(writeFile(AppPaths::appDataFolder() + QStringLiteral("/ota_state.json"), QJsonDocument(state).toJson()));
}

} // namespace

// Steering a published release through the real client against the local vendor
// service (see OtaFixture): the staged rollout and its halt, the manifest's freshness
// (expiry and serial), and a busy service's Retry-After with the back-off across starts.
class TestOtaRollout : public QObject
{
    Q_OBJECT

private:
    // One service and one scenario serve the whole run; init and cleanup open and close a case on
    // them, so nothing learned from the scenario in one case holds in the next.
    OtaFixture m_ota;

    // Lays out the installed files and their published counterparts, then publishes 2.40 with the
    // tool options given. Call it before manifest() or republish(), since both work on the
    // published manifest, and before the first start of the client.
    void prepare(const QStringList &publishOptions = {})
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        // One changed file among unchanged ones: the per-file store is used.
        QVERIFY(s.install(UpdateScenario::programName(), "program"));
        // The same bytes as installed, so this file needs no download.
        QVERIFY(s.publishFile(UpdateScenario::programName(), "program"));
        QVERIFY(s.install(QStringLiteral("data.bin"), QByteArray(200000, 'd')));
        QVERIFY(s.publishFile(QStringLiteral("data.bin"), QByteArray(200000, 'd')));
        // The one file whose contents differ, and so the one the client has to fetch. That is why
        // download faults are set on its store path. Its published text, "x 2.40", is 6 bytes
        // long, which matters for the rows that cut or replace the body.
        QVERIFY(s.install(QStringLiteral("lib/x.dll"), "x 2.31"));
        QVERIFY(s.publishFile(QStringLiteral("lib/x.dll"), "x 2.40"));
        QVERIFY(s.publish(QStringLiteral("2.40"), publishOptions));
    }

    // The manifest as published, with `edit` applied and signed again (both signatures).
    void republish(const std::function<void(QJsonObject &)> &edit)
    {
        UpdateScenario &s = m_ota.scenario();
        QJsonObject manifest = s.manifest();
        edit(manifest);
        // Signing comes after the edit because the signatures cover the manifest's contents: a
        // rollout or serial changed afterwards is refused as an invalid signature, as
        // policyMembersChangedAfterSigning shows.
        QVERIFY(s.serveSigned(manifest));
    }

    // The hand-off count covers every start of the case so far, so this fits a case with exactly
    // one successful start. threeFailedInstallsSkipUntilTheSerialRises hands off several times and
    // compares the count itself.
    static void verifyHandedOff(const UpdateScenario::Run &run)
    {
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] handoff")).size(), 1);
    }

    // Expects that no start of this case has begun an update: journal, store requests and updater
    // arguments are looked at as a whole, not for this run alone. Once an earlier start has asked
    // the store for a file, check the exit code and the change in counts instead.
    void verifyNoUpdate(const UpdateScenario::Run &run)
    {
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] auto update to")).isEmpty());
        QVERIFY(m_ota.scenario().storeFetches().isEmpty());
        QVERIFY(m_ota.scenario().updaterArguments().isEmpty());
    }

    // Counts the manifest requests of the whole case. A start that must stay silent is recognised
    // by this number not moving.
    int manifestRequests() const
    {
        return m_ota.scenario().requests(m_ota.scenario().servicePath(QStringLiteral("velmora-ota.json"))).size();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The manifests are signed with the test key, so a client with another built-in key would
        // refuse each of them. A skip in initTestCase skips all the test functions, not just this
        // one.
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QVERIFY(m_ota.start());
    }
    // Qt Test calls init before each data row, not once per function. The rows rely on it:
    // expectations such as one hand-off or one manifest request hold only when the counts start
    // from zero.
    void init() { QVERIFY(m_ota.beginCase()); }
    void cleanup() { m_ota.endCase(); }
    void cleanupTestCase() { m_ota.stop(); }

    // This install's position among the installs decides; the journal says which way.
    void stagedRollout_data()
    {
        QTest::addColumn<int>("offset"); // percent in hundredths = this install's position + offset
        QTest::addColumn<bool>("takesPart");
        // An install takes part when its position is below the share. With position 4200, the rows
        // publish 42.01 %, 42.00 % and 37.00 %: the first includes the install, the second just
        // misses it, the third is clearly short of it.
        QTest::newRow("just above this install: taking part") << 1 << true;
        QTest::newRow("exactly at this install: not yet") << 0 << false;
        QTest::newRow("well below: not yet") << -500 << false;
    }
    void stagedRollout()
    {
        QFETCH(int, offset);
        QFETCH(bool, takesPart);
        // Has to be in place before the client starts, or the client makes an id of its own with
        // another position.
        QVERIFY(writeFile(InstallId::filePath(AppPaths::appDataFolder()), kInstallId.toHex()));
        const int position = Rollout::position(kInstallId, kSalt);
        // Keeps the share in range: position 300 with offset -500 would be -200 and becomes 0.
        // Both ends are then skipped, since 0 means a halt and the whole means no restriction, and
        // neither gives the "taking part" line that is compared here.
        const int hundredths = qBound(0, position + offset, Rollout::kWhole);
        if (hundredths == 0 || hundredths == Rollout::kWhole)
            QSKIP("this id's position leaves no partial rollout for the row");
        prepare({QStringLiteral("--rollout"), percentOf(hundredths) + QLatin1Char(':') + kSalt});
        // Checks that the salt reached the manifest before the client runs, so a wrong decision
        // further down is not mistaken for a publishing problem.
        QCOMPARE(m_ota.scenario().manifest().value(QLatin1String("rollout")).toObject().value(QLatin1String("salt")).toString(),
                 kSalt);

        const UpdateScenario::Run run = m_ota.scenario().run();
        // The percentage is spelt by percentText, not percentOf: the journal drops needless
        // decimals, as the "50 %" of the next test shows, where percentOf would give "50.00".
        const QString line = QStringLiteral("[ota] rollout of 2.40 at %1 % (salt %2): %3")
                                 .arg(Rollout::of(hundredths, kSalt).percentText(), kSalt,
                                      takesPart ? QStringLiteral("taking part") : QStringLiteral("not taking part yet"));
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] rollout")), QStringList{line});
        if (takesPart) {
            verifyHandedOff(run);
        } else {
            verifyNoUpdate(run);
            // Waiting for a later stage is no failure: nothing is recorded against 2.40.
            QVERIFY(!UpdateScenario::state().contains(QLatin1String("failCount")));
        }
    }

    // The id is not known beforehand, so the test works out the expected decision from the stored
    // one. Both outcomes are valid; journal line, exit code and id must agree. The second start is
    // made only when this id falls outside the 50 %.
    void installIdIsMadeOnceAndDecidesAlike()
    {
        prepare({QStringLiteral("--rollout"), QStringLiteral("50")});
        const QString idFile = InstallId::filePath(AppPaths::appDataFolder());
        // With no id before the first start, the file found afterwards can only come from the
        // client.
        QVERIFY(!QFileInfo::exists(idFile));
        const UpdateScenario::Run first = m_ota.scenario().run();
        const QByteArray id = readFile(idFile);
        // Sixteen bytes as hex digits; trimming allows for a line end in the file.
        QCOMPARE(id.trimmed().size(), 32);
        const QStringList decision = UpdateScenario::journal(QStringLiteral("[ota] rollout"));
        QCOMPARE(decision.size(), 1);
        // The salt defaults to the version; the stored id decides.
        const bool included = Rollout::of(5000, QStringLiteral("2.40")).includes(QByteArray::fromHex(id.trimmed()));
        QCOMPARE(decision.first(), QStringLiteral("[ota] rollout of 2.40 at 50 % (salt 2.40): %1")
                                       .arg(included ? QStringLiteral("taking part") : QStringLiteral("not taking part yet")));
        QCOMPARE(first.exitCode, included ? 0 : 3);
        if (included)
            return; // handed off: a second start would see the version installed
        const UpdateScenario::Run second = m_ota.scenario().run();
        QCOMPARE(second.exitCode, 3);
        QCOMPARE(readFile(idFile), id);
        // The journal holds both starts, so two equal lines show that the second start decided
        // again and came to the same result from the same id.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] rollout")), (QStringList{decision.first(), decision.first()}));
    }

    // A halt needs no salt because nobody has to be placed; a share such as 50 % does, because
    // each install must be. What cannot be read counts as no update, never as a full release. The
    // column is a raw JSON value so that wrongly typed members can be written too.
    void haltAndUnreadableRollouts_data()
    {
        QTest::addColumn<QJsonValue>("rollout");
        QTest::addColumn<QString>("line");
        QTest::newRow("halt") << QJsonValue(QJsonObject{{QStringLiteral("percent"), 0}})
                              << QStringLiteral("[ota] rollout of 2.40 halted — no update");
        QTest::newRow("halt with a salt") << QJsonValue(QJsonObject{{QStringLiteral("percent"), 0}, {QStringLiteral("salt"), kSalt}})
                                          << QStringLiteral("[ota] rollout of 2.40 halted — no update");
        // Text is not converted, even where it would read as a number.
        QTest::newRow("percent as text") << QJsonValue(QJsonObject{{QStringLiteral("percent"), QStringLiteral("50")},
                                                                   {QStringLiteral("salt"), kSalt}})
                                         << QStringLiteral("[ota] rollout for 2.40 unreadable — no update");
        QTest::newRow("partial without a salt") << QJsonValue(QJsonObject{{QStringLiteral("percent"), 50}})
                                                << QStringLiteral("[ota] rollout for 2.40 unreadable — no update");
        // A bare 100 is not taken for a complete rollout; the member has to be an object.
        QTest::newRow("not an object") << QJsonValue(100)
                                       << QStringLiteral("[ota] rollout for 2.40 unreadable — no update");
    }
    void haltAndUnreadableRollouts()
    {
        QFETCH(QJsonValue, rollout);
        QFETCH(QString, line);
        prepare();
        // Signed outside the publishing tool, which refuses to publish an unreadable rollout.
        QJsonObject manifest = m_ota.scenario().manifest();
        // The rollout goes in before either signing text is made. The policy signature covers it,
        // so with the old signature the client would stop at the signature check and never reach
        // the rollout line under test.
        manifest.insert(QStringLiteral("rollout"), rollout);
        manifest.insert(QStringLiteral("signature"), PublishTool::opensslSignature(signingText(manifest).toUtf8()));
        manifest.insert(QStringLiteral("policySignature"),
                        PublishTool::opensslSignature(policySigningText(manifest).toUtf8()));
        // Overwrites the manifest in the folder the service hands out, so the next start receives
        // this one.
        QVERIFY(writeFile(m_ota.scenario().outDir() + QStringLiteral("/velmora-ota.json"), QJsonDocument(manifest).toJson()));

        const UpdateScenario::Run run = m_ota.scenario().run();
        verifyNoUpdate(run);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] rollout")), QStringList{line});
        QVERIFY(!UpdateScenario::state().contains(QLatin1String("failCount")));
    }

    // A share of 100 % is no restriction: the client updates as it would without the option and,
    // unlike with a partial or halted rollout, writes no rollout line.
    void wholeRolloutUpdatesEveryone()
    {
        prepare({QStringLiteral("--rollout"), QStringLiteral("100")});
        verifyHandedOff(m_ota.scenario().run());
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] rollout")).isEmpty());
        // No id is made when no partial rollout asks for one.
        QVERIFY(!QFileInfo::exists(InstallId::filePath(AppPaths::appDataFolder())));
    }

    // The accepted serial can only rise. With 7 stored, 8 is accepted and kept, 7 is accepted
    // again because an unchanged manifest is read at many starts, and 6 is refused with 7 left in
    // place. An expired manifest is refused whatever its serial.
    void freshness_data()
    {
        QTest::addColumn<QStringList>("publishOptions");
        QTest::addColumn<qint64>("storedSerial"); // -1: none stored
        QTest::addColumn<QString>("refusal");     // regular expression; empty: the update goes ahead
        QTest::addColumn<qint64>("serialAfter");  // -1: none stored
        QTest::newRow("no freshness members: as before") << QStringList() << qint64(-1) << QString() << qint64(-1);
        QTest::newRow("expires tomorrow") << QStringList{QStringLiteral("--expires"), QStringLiteral("+1d")} << qint64(-1)
                                          << QString() << qint64(-1);
        // The expiry is fixed and can be spelt out, but the current time in the line differs from
        // run to run, so only its shape is matched.
        QTest::newRow("expired: freeze") << QStringList{QStringLiteral("--expires"), QStringLiteral("2026-01-01T00:00:00Z")}
                                         << qint64(-1)
                                         << QStringLiteral("^\\[ota\\] manifest expired at 2026-01-01T00:00:00Z \\(now "
                                                           "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\): freeze, ignored$")
                                         << qint64(-1);
        QTest::newRow("first serial is kept") << QStringList{QStringLiteral("--serial"), QStringLiteral("7")} << qint64(-1)
                                              << QString() << qint64(7);
        QTest::newRow("higher serial is kept") << QStringList{QStringLiteral("--serial"), QStringLiteral("8")} << qint64(7)
                                               << QString() << qint64(8);
        QTest::newRow("same serial again") << QStringList{QStringLiteral("--serial"), QStringLiteral("7")} << qint64(7)
                                           << QString() << qint64(7);
        QTest::newRow("lower serial: replay") << QStringList{QStringLiteral("--serial"), QStringLiteral("6")} << qint64(7)
                                              << QStringLiteral("^\\[ota\\] manifest serial 6 below accepted 7: replay, ignored$")
                                              << qint64(7);
        // A missing serial ranks below any accepted one; otherwise leaving the member out would
        // undo the ordering.
        QTest::newRow("no serial after serials: replay")
            << QStringList() << qint64(7)
            << QStringLiteral("^\\[ota\\] manifest serial none below accepted 7: replay, ignored$") << qint64(7);
    }
    void freshness()
    {
        QFETCH(QStringList, publishOptions);
        QFETCH(qint64, storedSerial);
        QFETCH(QString, refusal);
        QFETCH(qint64, serialAfter);
        // Written before the first start, and with the serial alone, as if an earlier manifest had
        // been accepted. For -1 nothing is written, so the client has no serial to compare with.
        if (storedSerial >= 0)
            writeState(QJsonObject{{QStringLiteral("serial"), storedSerial}});
        prepare(publishOptions);

        const UpdateScenario::Run run = m_ota.scenario().run();
        if (refusal.isEmpty()) {
            verifyHandedOff(run);
        } else {
            verifyNoUpdate(run);
            const QStringList lines = UpdateScenario::journal();
            QCOMPARE(lines.size(), 1); // refused before the manifest is taken in
            QVERIFY2(QRegularExpression(refusal).match(lines.first()).hasMatch(), qPrintable(lines.first()));
        }
        const QJsonValue serial = UpdateScenario::state().value(QLatin1String("serial"));
        // A missing member is mapped to -1 explicitly, because toInteger would give 0 for it and
        // so hide the difference from a stored serial of 0.
        QCOMPARE(serial.isUndefined() ? qint64(-1) : serial.toInteger(), serialAfter);
    }

    // The policy members are under the second signature only; a 2.31 client's signature
    // stays good whatever they say, a client that reads them sees the change.
    void policyMembersChangedAfterSigning_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("serial raised") << QStringLiteral("serial") << QJsonValue(99);
        QTest::newRow("expiry moved") << QStringLiteral("expires") << QJsonValue(QStringLiteral("2099-01-01T00:00:00Z"));
        // This row and the next set the same value but start differently: here it replaces a
        // published halt, there it adds a member that the published manifest lacks. The second
        // shows that an addition breaks the policy signature just as a change does.
        QTest::newRow("halt lifted") << QStringLiteral("rollout") << QJsonValue(QJsonObject{{QStringLiteral("percent"), 100}});
        QTest::newRow("rollout added") << QStringLiteral("rollout")
                                       << QJsonValue(QJsonObject{{QStringLiteral("percent"), 100}});
    }
    void policyMembersChangedAfterSigning()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        // The row's name picks the publishing options. Without --rollout the manifest has no such
        // member, so the insert adds one; in the other rows the member exists and is replaced.
        const bool added = QString::fromLatin1(QTest::currentDataTag()) == QLatin1String("rollout added");
        prepare(added ? QStringList{QStringLiteral("--serial"), QStringLiteral("5")}
                      : QStringList{QStringLiteral("--serial"), QStringLiteral("5"), QStringLiteral("--expires"),
                                    QStringLiteral("+1d"), QStringLiteral("--rollout"), QStringLiteral("0")});
        QJsonObject manifest = m_ota.scenario().manifest();
        manifest.insert(member, value);
        // The first signature still holds after the change, so the refusal below must come from
        // the policy signature.
        QVERIFY(verifyManifest(manifest)); // what a 2.31 client checks
        QVERIFY(writeFile(m_ota.scenario().outDir() + QStringLiteral("/velmora-ota.json"), QJsonDocument(manifest).toJson()));

        verifyNoUpdate(m_ota.scenario().run());
        // The whole journal is this one line: the client stops at the signature, before it looks
        // at expiry, serial or rollout.
        QCOMPARE(UpdateScenario::journal(), QStringList{QStringLiteral("[ota] manifest signature INVALID/missing — ignored")});
        // Nothing from a refused manifest may be remembered. If the 99 were stored, the vendor's
        // next serials, 6 and up, would be turned away as replays.
        QVERIFY(!UpdateScenario::state().contains(QLatin1String("serial")));
    }

    // A usable Retry-After sets the waiting time itself, so for plain seconds the lowest and
    // highest values are equal. Without one, or with a date too far ahead, the client falls back
    // on its own back-off: one hour, give or take half, which is 1800 to 5400 seconds.
    void busyServiceAtTheManifest_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("retryAfter"); // "+N": an HTTP date N seconds ahead
        QTest::addColumn<QString>("cause");      // of the deferral
        QTest::addColumn<qint64>("lowestSeconds");
        QTest::addColumn<qint64>("highestSeconds");
        QTest::addColumn<QString>("line"); // regular expression of the journal's last line
        const QString until = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
        QTest::newRow("503, seconds") << 503 << QStringLiteral("120") << QStringLiteral("retry-after") << qint64(120)
                                      << qint64(120)
                                      << QStringLiteral("^\\[ota\\] service busy \\(HTTP 503, Retry-After: 120\\): no update "
                                                        "request before %1$").arg(until);
        QTest::newRow("429, seconds") << 429 << QStringLiteral("45") << QStringLiteral("retry-after") << qint64(45)
                                      << qint64(45)
                                      << QStringLiteral("^\\[ota\\] service busy \\(HTTP 429, Retry-After: 45\\): no update "
                                                        "request before %1$").arg(until);
        // A number of seconds above a day is cut to 86400, while the journal still quotes the
        // header as received. A date more than a day ahead is treated differently: it is not cut
        // but set aside.
        QTest::newRow("503, clamped to a day") << 503 << QStringLiteral("999999") << QStringLiteral("retry-after")
                                               << qint64(86400) << qint64(86400)
                                               << QStringLiteral("^\\[ota\\] service busy \\(HTTP 503, Retry-After: 999999\\): "
                                                                 "no update request before %1$").arg(until);
        // The date is fixed before the client starts and has no fraction of a second, so slightly
        // less than 600 seconds remain when the client reads it; the lower bound leaves room for
        // that.
        QTest::newRow("503, date in 10 minutes") << 503 << QStringLiteral("+600") << QStringLiteral("retry-after")
                                                 << qint64(590) << qint64(601)
                                                 << QStringLiteral("^\\[ota\\] service busy \\(HTTP 503, Retry-After: .* GMT\\): "
                                                                   "no update request before %1$").arg(until);
        QTest::newRow("503, date two days ahead: a clock problem")
            << 503 << QStringLiteral("+172800") << QStringLiteral("back-off") << qint64(1800) << qint64(5400)
            << QStringLiteral("^\\[ota\\] back-off after 1 failed check\\(s\\): no update request before %1 \\(\\d+ s\\)$")
                   .arg(until);
        QTest::newRow("503 without Retry-After: a failed check")
            << 503 << QString() << QStringLiteral("back-off") << qint64(1800) << qint64(5400)
            << QStringLiteral("^\\[ota\\] back-off after 1 failed check\\(s\\): no update request before %1 \\(\\d+ s\\)$")
                   .arg(until);
    }
    void busyServiceAtTheManifest()
    {
        QFETCH(int, status);
        QFETCH(QString, retryAfter);
        QFETCH(QString, cause);
        QFETCH(qint64, lowestSeconds);
        QFETCH(qint64, highestSeconds);
        QFETCH(QString, line);
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QString header = retryAfter;
        // The date is made here and not in the table because Qt Test fills the table once, before
        // the first row runs; a date from there would have aged by the time of the earlier rows.
        if (header.startsWith(QLatin1Char('+')))
            header = httpDate(QDateTime::currentDateTimeUtc().addSecs(header.mid(1).toLongLong()));
        QJsonObject fault = rule({{"nth", 1}, {"status", status}});
        // An empty text leaves the header out altogether, which is the "without Retry-After" row,
        // instead of sending one with no value.
        if (!header.isEmpty())
            fault.insert(QStringLiteral("headers"), QJsonObject{{QStringLiteral("Retry-After"), header}});
        QVERIFY(m_ota.service().setFault(s.servicePath(QStringLiteral("velmora-ota.json")), QJsonArray{fault}));

        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        verifyNoUpdate(s.run());
        // The client sets its deferral at an unknown moment between the two clock readings, so the
        // earliest allowed time counts from the first and the latest from the second. With 120
        // seconds and a run of 2 seconds, anything from 120 to 122 seconds after the start passes.
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(manifestRequests(), 1);
        const QStringList lines = UpdateScenario::journal();
        QVERIFY2(QRegularExpression(line).match(lines.constLast()).hasMatch(), qPrintable(lines.join('\n')));
        const QJsonObject state = UpdateScenario::state();
        QCOMPARE(state.value(QLatin1String("deferredBy")).toString(), cause);
        // A busy service says nothing about the version, so no failure is recorded against 2.40.
        QVERIFY(!state.contains(QLatin1String("failCount")));
        const qint64 until = state.value(QLatin1String("deferredUntil")).toInteger();
        QVERIFY2(until >= before + lowestSeconds * 1000 && until <= after + highestSeconds * 1000,
                 qPrintable(QString::number((until - before) / 1000)));

        // The next start before that time asks nothing at all.
        verifyNoUpdate(s.run());
        QCOMPARE(manifestRequests(), 1);
        QCOMPARE(UpdateScenario::journal().constLast(),
                 QStringLiteral("[ota] no update request before %1 (%2)").arg(stamp(until), cause));

        // Once it has passed, the next start asks again (the fault was for the first request only).
        QJsonObject passed = state;
        // Only the time is changed, to one second ago; the other members stay as the client left
        // them.
        passed.insert(QStringLiteral("deferredUntil"), QDateTime::currentMSecsSinceEpoch() - 1000);
        writeState(passed);
        verifyHandedOff(s.run());
        QCOMPARE(manifestRequests(), 2);
    }

    // Each start whose manifest request fails lengthens the wait, and the count behind it lives in
    // the state file, so it survives from one start to the next.
    void failedChecksBackOffLongerEachTime()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        // Ten faulty answers are more than the three starts use up, so the loop never meets a
        // sound one by chance. The fault is taken off explicitly afterwards.
        QVERIFY(m_ota.service().setFault(s.servicePath(QStringLiteral("velmora-ota.json")),
                                         QJsonArray{rule({{"from", 1}, {"times", 10}, {"status", 502}})}));
        qint64 previousLowest = 0;
        for (int failures = 1; failures <= 3; ++failures) {
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            verifyNoUpdate(s.run());
            const qint64 after = QDateTime::currentMSecsSinceEpoch();
            QJsonObject state = UpdateScenario::state();
            QCOMPARE(state.value(QLatin1String("backoffFailures")).toInt(), failures);
            const qint64 until = state.value(QLatin1String("deferredUntil")).toInteger();
            // Doubles with each failure: 1, 2 and 4 hours. With half of it allowed either way, the
            // waits lie within 1800 to 5400, 3600 to 10800 and 7200 to 21600 seconds.
            const qint64 base = 3600LL * 1000 << (failures - 1);
            QVERIFY2(until >= before + base / 2 && until <= after + base * 3 / 2, qPrintable(QString::number(until - before)));
            QVERIFY(base / 2 > previousLowest);
            previousLowest = base / 2;
            // The lines of earlier rounds are still in the journal, so only the last one belongs
            // to this start.
            QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] back-off")).constLast().startsWith(
                QStringLiteral("[ota] back-off after %1 failed check(s): ").arg(failures)));
            // As if the time had passed.
            state.insert(QStringLiteral("deferredUntil"), QDateTime::currentMSecsSinceEpoch() - 1000);
            // Goes back with backoffFailures untouched; without that the next round would count
            // from 1 again.
            writeState(state);
        }
        // Three starts, three requests: a failed manifest request is not repeated within the same
        // start.
        QCOMPARE(manifestRequests(), 3);
        // A manifest that arrives ends the streak.
        QVERIFY(m_ota.service().setFault(s.servicePath(QStringLiteral("velmora-ota.json")), QJsonArray()));
        verifyHandedOff(s.run());
        QVERIFY(!UpdateScenario::state().contains(QLatin1String("backoffFailures")));
    }

    // A busy store ends the attempt without blocking the version: a later start tries it
    // again, unless the vendor has halted it meanwhile.
    void busyDownloadIsTriedAgainUnlessHalted()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QVERIFY(m_ota.service().setFault(s.storePath(QStringLiteral("lib/x.dll")),
                                         QJsonArray{rule({{"nth", 1}, {"status", 503},
                                                          {"headers", QJsonObject{{QStringLiteral("Retry-After"), QStringLiteral("300")}}}})}));
        // A pause of 20 ms would let a repeated request happen well within the run, so the single
        // request counted below shows that the client did not try again.
        const UpdateScenario::Run first = s.run({QStringLiteral("--file-retry-ms"), QStringLiteral("20")});
        QVERIFY2(first.exitCode == 3, qPrintable(UpdateScenario::journal().join(QLatin1Char('\n'))));
        QCOMPARE(s.requests(s.storePath(QStringLiteral("lib/x.dll"))).size(), 1); // not asked again in the attempt
        const QStringList failed = UpdateScenario::journal(QStringLiteral("[ota] FAILED"));
        QCOMPARE(failed.size(), 1);
        // The reason begins with "download failed (" and goes on with details of the error, so
        // only its beginning is compared.
        QVERIFY2(failed.first().startsWith(QStringLiteral("[ota] FAILED: stage=download kind=service local=2.31 target=2.40 reason=下载失败（")),
                 qPrintable(failed.first()));
        const QStringList busy = UpdateScenario::journal(QStringLiteral("[ota] service busy"));
        QCOMPARE(busy.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[ota\\] service busy \\(HTTP 503, Retry-After: 300\\): not counted "
                                                   "against 2\\.40, no update request before \\S+Z$"))
                     .match(busy.first())
                     .hasMatch(),
                 qPrintable(busy.first()));
        QJsonObject state = UpdateScenario::state();
        QVERIFY(!state.contains(QLatin1String("failCount")));
        QCOMPARE(state.value(QLatin1String("deferredBy")).toString(), QStringLiteral("retry-after"));
        // An attempt that ends early leaves no half-filled staging folder behind.
        QVERIFY(!QFileInfo::exists(s.stagingDir()));

        // The time has passed, and the vendor has halted 2.40 meanwhile: the re-try stops.
        state.insert(QStringLiteral("deferredUntil"), QDateTime::currentMSecsSinceEpoch() - 1000);
        // The deferral has to be over before this start, or the client would end without asking
        // for the manifest and never learn of the halt.
        writeState(state);
        republish([](QJsonObject &m) { m.insert(QStringLiteral("rollout"), QJsonObject{{QStringLiteral("percent"), 0}}); });
        // The exit code is checked directly because the first start already asked the store, which
        // verifyNoUpdate does not allow.
        QCOMPARE(s.run().exitCode, 3);
        QCOMPARE(UpdateScenario::journal().constLast(), QStringLiteral("[ota] rollout of 2.40 halted — no update"));
        QCOMPARE(s.requests(s.storePath(QStringLiteral("lib/x.dll"))).size(), 1);

        // Resumed: the version that was never blocked is tried again and goes through.
        republish([](QJsonObject &m) { m.insert(QStringLiteral("rollout"), QJsonObject{{QStringLiteral("percent"), 100}}); });
        verifyHandedOff(s.run());
        // One request from the busy attempt and one from this start; the halted start in between
        // added none.
        QCOMPARE(s.requests(s.storePath(QStringLiteral("lib/x.dll"))).size(), 2);
    }

    // A fault of the network or the store is not the version's: the attempt ends, the
    // next starts back off, and once the time has passed and the store is sound again
    // the version goes through.
    void transientFaultThenCleanServiceInstalls_data()
    {
        QTest::addColumn<bool>("full"); // the package instead of the per-file store
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("reasonStart");
        // Short pauses between tries keep the rows quick. Both settings are passed because some
        // rows take the per-file way and some the package.
        const QStringList quick{QStringLiteral("--file-retry-ms"), QStringLiteral("20"),
                                QStringLiteral("--package-retry-ms"), QStringLiteral("20")};
        // With no request number in the rule, the tries within one attempt all meet the fault, so
        // the attempt as a whole fails.
        QTest::newRow("file answers 404") << false << QJsonArray{rule({{"status", 404}})} << quick
                                          << QStringLiteral("下载失败（");
        // Two of the six bytes arrive before the answer ends.
        QTest::newRow("file cut short") << false << QJsonArray{rule({{"truncateAfterBytes", 2}})} << quick
                                        << QStringLiteral("下载失败（");
        // As long as the right text, "x 2.40", so the size gives nothing away and only the check
        // of the contents can find it.
        QTest::newRow("file with a wrong body") << false << QJsonArray{rule({{"body", QStringLiteral("y 2.40")}})}
                                                << quick << QStringLiteral("文件校验失败: lib/x.dll");
        QTest::newRow("connection dropped") << false << QJsonArray{rule({{"dropConnection", true}})} << quick
                                            << QStringLiteral("下载失败（");
        // The answer stops for 4000 ms after its first byte, well beyond the 800 ms allowed for
        // the silent update, so the client's own limit ends the attempt.
        QTest::newRow("file stalls past the silent time-out")
            << false << QJsonArray{rule({{"stallAfterBytes", 1}, {"stallMs", 4000}})}
            << quick + QStringList{QStringLiteral("--silent-ms"), QStringLiteral("800")}
            << QStringLiteral("静默更新超时");
        QTest::newRow("package answers 500") << true << QJsonArray{rule({{"status", 500}})} << quick
                                             << QStringLiteral("下载失败（");
        // The first answer breaks off after 100 bytes, so the client asks for the rest. The later
        // answers claim to start at byte 0 instead of 100, so they do not continue what is already
        // there and must not be appended.
        QTest::newRow("resumed package with a wrong Content-Range")
            << true
            << QJsonArray{rule({{"nth", 1}, {"truncateAfterBytes", 100}}),
                          rule({{"from", 2},
                                {"status", 206},
                                {"body", QString(100, QLatin1Char('p'))},
                                {"headers", QJsonObject{{QStringLiteral("Content-Range"), QStringLiteral("bytes 0-99/200")}}}})}
            << quick << QStringLiteral("下载失败（");
        // The transfer itself succeeds and the contents are wrong, so this is the one row that
        // fails at the verify stage.
        QTest::newRow("package with a wrong body")
            << true << QJsonArray{rule({{"extraBytes", 0}, {"bodyBase64", QStringLiteral("UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==")}})}
            << quick << QStringLiteral("更新包校验失败");
    }
    void transientFaultThenCleanServiceInstalls()
    {
        QFETCH(bool, full);
        QFETCH(QJsonArray, rules);
        QFETCH(QStringList, options);
        QFETCH(QString, reasonStart);
        UpdateScenario &s = m_ota.scenario();
        prepare();
        // An empty otaBase leaves the client no per-file store, so it fetches the whole package.
        // Republishing signs the change; otherwise the manifest itself might be refused before any
        // download.
        if (full)
            republish([](QJsonObject &m) { m.insert(QStringLiteral("otaBase"), QString()); });
        const QString faulty = full ? s.packagePath() : s.storePath(QStringLiteral("lib/x.dll"));
        QVERIFY(m_ota.service().setFault(faulty, rules));

        const UpdateScenario::Run failed = s.run(options);
        QVERIFY2(failed.finished && failed.exitCode == 3, qPrintable(failed.report()));
        const QStringList failures = UpdateScenario::journal(QStringLiteral("[ota] FAILED"));
        QCOMPARE(failures.size(), 1);
        // The expected stage follows from the reason: a failed package check belongs to "verify",
        // while a single file that fails its check still counts under "download".
        QVERIFY2(failures.first().startsWith(QStringLiteral("[ota] FAILED: stage=%1 kind=network local=2.31 "
                                                            "target=2.40 reason=")
                                                 .arg(reasonStart.startsWith(QStringLiteral("更新包校验"))
                                                          ? QStringLiteral("verify")
                                                          : QStringLiteral("download"))
                                             + reasonStart),
                 qPrintable(failures.first()));
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] back-off after 1 failed attempt(s): 2.40 not blocked")).size(), 1);
        QJsonObject state = UpdateScenario::state();
        // This count is for installs that were handed over and did not take. A failed download
        // must not add to it, or a poor connection could use up the three tries.
        QVERIFY(!state.contains(QLatin1String("installFailures")));
        QCOMPARE(state.value(QLatin1String("kind")).toString(), QStringLiteral("network"));
        QCOMPARE(state.value(QLatin1String("deferredBy")).toString(), QStringLiteral("back-off"));
        QCOMPARE(state.value(QLatin1String("backoffFailures")).toInt(), 1);

        // The next start within the back-off asks nothing.
        const int manifestsAsked = manifestRequests();
        QCOMPARE(s.run().exitCode, 3);
        // Compared with the count taken just before the start, so the check does not depend on how
        // many requests the failed attempt made.
        QCOMPARE(manifestRequests(), manifestsAsked);
        QVERIFY(UpdateScenario::journal().constLast().startsWith(QStringLiteral("[ota] no update request before ")));

        // Time has passed, the store is sound: installed at the next start.
        QVERIFY(m_ota.service().setFault(faulty, QJsonArray()));
        // Lifting the fault is not enough: the back-off is kept in the state, and until its time
        // has passed the client would not notice that the store is sound again.
        state.insert(QStringLiteral("deferredUntil"), QDateTime::currentMSecsSinceEpoch() - 1000);
        writeState(state);
        verifyHandedOff(s.run(options));
        QVERIFY(!UpdateScenario::journal(QStringLiteral("[ota] auto update blocked")).size());
        QVERIFY(!UpdateScenario::state().contains(QLatin1String("backoffFailures")));
    }

    // Only installs that the updater refused or rolled back count: after three the
    // version is skipped, until the vendor publishes it again under a higher serial.
    void threeFailedInstallsSkipUntilTheSerialRises()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare({QStringLiteral("--serial"), QStringLiteral("5")});
        // Reads the state afresh each time, so the failure count the client has just written is
        // carried along and only the time is altered.
        const auto timePasses = [] {
            QJsonObject state = UpdateScenario::state();
            state.insert(QStringLiteral("deferredUntil"), QDateTime::currentMSecsSinceEpoch() - 1000);
            writeState(state);
        };
        // One failed install takes two starts. The first hands over and notes a pendingInstall
        // with the serial; the second finds that the program is still 2.31, counts the failure and
        // removes the note.
        for (int install = 1; install <= 3; ++install) {
            const UpdateScenario::Run handedOff = s.run();
            QVERIFY2(handedOff.exitCode == 0, qPrintable(handedOff.report()));
            QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] handoff")).size(), install);
            QCOMPARE(UpdateScenario::state().value(QLatin1String("pendingInstall")).toObject().value(QLatin1String("serial")).toInt(), 5);
            // The updater is a process of its own and can still be running after the client has
            // ended; the next start has to come after it has done its part.
            QVERIFY(s.waitForUpdaterRecord());
            // The fake updater installs nothing: the next start is still 2.31.
            const int fetched = s.storeFetches().size();
            const UpdateScenario::Run after = s.run();
            QCOMPARE(after.exitCode, 3);
            // The start that books the failure does not go on to fetch the version again.
            QCOMPARE(s.storeFetches().size(), fetched);
            const QString line = UpdateScenario::journal(QStringLiteral("[ota] install of 2.40")).constLast();
            // The first round expects "failed install 1 of 3; no update request before ...". The
            // third expects "failed install 3 of 3, skipped until a manifest serial above 5; no
            // update ...", since the second placeholder is filled only there.
            QVERIFY2(line.startsWith(QStringLiteral("[ota] install of 2.40 did not take (updater refused or rolled back): "
                                                    "failed install %1 of 3%2; no update request before ")
                                         .arg(install)
                                         .arg(install == 3 ? QStringLiteral(", skipped until a manifest serial above 5")
                                                           : QString())),
                     qPrintable(line));
            const QJsonObject state = UpdateScenario::state();
            QCOMPARE(state.value(QLatin1String("installFailures")).toObject().value(QLatin1String("count")).toInt(), install);
            QVERIFY(!state.contains(QLatin1String("pendingInstall")));
            // Each failed install also defers the next request. Without this step the following
            // start would stop at the deferral, neither handing over again nor, after the third
            // round, showing the skip.
            timePasses();
        }
        // Skipped under the same serial, however often the program starts.
        for (int start = 0; start < 2; ++start) {
            // The deferral has already passed here, so the skip alone holds the client back. Two
            // starts show that it neither wears off nor is used up.
            const int fetched = s.storeFetches().size();
            QCOMPARE(s.run().exitCode, 3);
            QCOMPARE(UpdateScenario::journal().constLast(),
                     QStringLiteral("[ota] auto update blocked for 2.40 (previous failure), skip"));
            QCOMPARE(s.storeFetches().size(), fetched);
        }
        // Published again: tried again.
        republish([](QJsonObject &m) { m.insert(QStringLiteral("serial"), 6); });
        const UpdateScenario::Run again = s.run();
        // Serial 6 is above the 5 noted with the failures, and that alone ends the skip; the
        // version number is still 2.40.
        QVERIFY2(again.exitCode == 0, qPrintable(again.report()));
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] skip of 2.40 ends")),
                 QStringList{QStringLiteral("[ota] skip of 2.40 ends: manifest serial 6 above 5")});
        // Three hand-offs that did not take and the one just made.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] handoff")).size(), 4);
        // The old count goes as soon as the skip ends, before the outcome of the new install is
        // known, so the republished version begins with all its tries.
        QVERIFY(!UpdateScenario::state().contains(QLatin1String("installFailures")));
    }

    // The package way follows the same rule as the single files: a busy answer ends the attempt
    // and defers the next request, but is not held against the version.
    void busyPackageEndsTheAttemptWithoutCounting_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("retryAfter"); // "+N": an HTTP date N seconds ahead
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("line"); // regular expression
        QTest::newRow("429, seconds") << 429 << QStringLiteral("60") << QStringLiteral("retry-after")
                                      << QStringLiteral("^\\[ota\\] service busy \\(HTTP 429, Retry-After: 60\\): not counted "
                                                        "against 2\\.40, no update request before \\S+Z$");
        // 172800 seconds are two days, too far ahead to be believed, so the client's own back-off
        // sets the time. The line still reports a busy service, whereas the same header at the
        // manifest is reported as a failed check.
        QTest::newRow("503, date two days ahead: a clock problem")
            << 503 << QStringLiteral("+172800") << QStringLiteral("back-off")
            << QStringLiteral("^\\[ota\\] service busy \\(HTTP 503, Retry-After: .* GMT\\), a clock is wrong, backing off: "
                              "not counted against 2\\.40, no update request before \\S+Z$");
    }
    void busyPackageEndsTheAttemptWithoutCounting()
    {
        QFETCH(int, status);
        QFETCH(QString, retryAfter);
        QFETCH(QString, cause);
        QFETCH(QString, line);
        UpdateScenario &s = m_ota.scenario();
        prepare();
        // Without an otaBase the client goes for the package, where the fault is set.
        republish([](QJsonObject &m) { m.insert(QStringLiteral("otaBase"), QString()); });
        QString header = retryAfter;
        if (header.startsWith(QLatin1Char('+')))
            header = httpDate(QDateTime::currentDateTimeUtc().addSecs(header.mid(1).toLongLong()));
        QVERIFY(m_ota.service().setFault(s.packagePath(),
                                         QJsonArray{rule({{"nth", 1}, {"status", status},
                                                          {"headers", QJsonObject{{QStringLiteral("Retry-After"), header}}}})}));
        const UpdateScenario::Run run = s.run({QStringLiteral("--package-retry-ms"), QStringLiteral("20")});
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(s.requests(s.packagePath()).size(), 1);
        // A second try would have come after only 20 ms, so the single request and the missing
        // retry line together show that the client gave up at the first busy answer.
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] full retry")).isEmpty());
        const QStringList busy = UpdateScenario::journal(QStringLiteral("[ota] service busy"));
        QCOMPARE(busy.size(), 1);
        QVERIFY2(QRegularExpression(line).match(busy.first()).hasMatch(), qPrintable(busy.first()));
        const QJsonObject state = UpdateScenario::state();
        QVERIFY(!state.contains(QLatin1String("failCount")));
        QCOMPARE(state.value(QLatin1String("deferredBy")).toString(), cause);
        // The temporary package must be gone as well. Its name comes from the same platform helper
        // the include provides, not from a text repeated here.
        QVERIFY(!QFileInfo::exists(AppPaths::tempFolder() + QLatin1Char('/')
                                   + QString::fromStdString(platform::updatePackageFileName("2.40"))));
    }
};

// Gives the test a QCoreApplication, enough for an event loop without needing a display. The moc
// include has to follow because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestOtaRollout)
#include "tst_otarollout.moc"
