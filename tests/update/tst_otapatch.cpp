#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include "tests/support/VendorService.h"
#include "update/ManifestPatches.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

namespace {

constexpr auto rule = &UpdateScenario::faultRule;
const QString kBig = QStringLiteral("lib/big.bin");
// A second patched file, so that two patches wait for their turn to be applied.
const QString kOther = QStringLiteral("其他/other.bin");

QString sha256(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Content that compresses badly on its own, so that only a patch makes it small.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// A release after `before`: a few bytes changed here and there.
QByteArray changedSlightly(QByteArray bytes, quint32 seed)
{
    QRandomGenerator generator(seed);
    for (int i = 0; i < 16; ++i)
        bytes[int(generator.bounded(bytes.size()))] = char(generator.generate());
    return bytes;
}

const QByteArray kRelease231 = noise(256 * 1024, 231);
const QByteArray kRelease235 = changedSlightly(kRelease231, 235);
const QByteArray kRelease240 = changedSlightly(kRelease235, 240);
const QByteArray kOther231 = noise(128 * 1024, 1231);
const QByteArray kOther240 = changedSlightly(kOther231, 1240);

bool writeTo(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

// Binary patches end to end: ota-publish makes them against earlier releases, the update
// host applies the one that fits its installed file, and falls back to the whole file,
// for that file alone and once, whenever the patch does not work out.
class TestOtaPatch : public QObject
{
    Q_OBJECT

private:
    OtaFixture m_ota;

    QString releaseDir(const QString &version) const { return m_ota.scenario().caseDir() + QStringLiteral("/release ") + version; }

    // The releases 2.31 and 2.35 as folders, the one named installed; 2.40 published with
    // patches from both.
    void prepare(const QString &installed, const QStringList &extra = {})
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        const QList<QPair<QString, QByteArray>> releases{{QStringLiteral("2.31"), kRelease231},
                                                         {QStringLiteral("2.35"), kRelease235}};
        for (const auto &release : releases) {
            const QString dir = releaseDir(release.first);
            QVERIFY(writeTo(dir + QLatin1Char('/') + UpdateScenario::programName(), "program"));
            QVERIFY(writeTo(dir + QLatin1Char('/') + kBig, release.second));
            QVERIFY(writeTo(dir + QStringLiteral("/small.txt"), "small " + release.first.toLatin1()));
            QVERIFY(writeTo(dir + QLatin1Char('/') + kOther, kOther231));
            if (release.first == installed) {
                QVERIFY(s.install(UpdateScenario::programName(), "program"));
                QVERIFY(s.install(kBig, release.second));
                QVERIFY(s.install(kOther, kOther231));
                QVERIFY(s.install(QStringLiteral("small.txt"), "small " + release.first.toLatin1()));
            }
        }
        QVERIFY(s.publishFile(UpdateScenario::programName(), "program"));
        QVERIFY(s.publishFile(kBig, kRelease240));
        QVERIFY(s.publishFile(kOther, kOther240));
        QVERIFY(s.publishFile(QStringLiteral("small.txt"), "small 2.40"));
        QVERIFY(s.publish(QStringLiteral("2.40"), QStringList{QStringLiteral("--previous"), releaseDir(QStringLiteral("2.31")),
                                                              QStringLiteral("--previous"), releaseDir(QStringLiteral("2.35"))}
                                                      + extra));
    }

    QString patchName(const QByteArray &from) const
    {
        return ManifestPatches::patchFileName(sha256(from), sha256(kRelease240));
    }
    QString patchPath(const QByteArray &from) const
    {
        return m_ota.scenario().servicePath(QStringLiteral("patches/") + patchName(from));
    }

    void verifyStaged(const UpdateScenario::Run &run)
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(s.waitForUpdaterRecord());
        QCOMPARE(readFile(s.stagingDir() + QLatin1Char('/') + kBig), kRelease240);
        QCOMPARE(readFile(s.stagingDir() + QLatin1Char('/') + kOther), kOther240);
        QCOMPARE(readFile(s.stagingDir() + QStringLiteral("/small.txt")), QByteArray("small 2.40"));
        // A patch's failure is never the update's.
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] FAILED")).isEmpty());
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] handoff")).size(), 1);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_ota.start()); }
    void init() { QVERIFY(m_ota.beginCase()); }
    void cleanup() { m_ota.endCase(); }
    void cleanupTestCase() { m_ota.stop(); }

    // A client of either earlier release fetches its own patch and not the file.
    void patchOfTheInstalledRelease_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::newRow("from 2.31") << QStringLiteral("2.31");
        QTest::newRow("from 2.35") << QStringLiteral("2.35");
    }
    void patchOfTheInstalledRelease()
    {
        QFETCH(QString, installed);
        UpdateScenario &s = m_ota.scenario();
        prepare(installed);
        const QJsonArray patches = s.manifest().value(QLatin1String("files")).toObject().value(kBig).toObject()
                                       .value(QLatin1String("patches")).toArray();
        QCOMPARE(patches.size(), 2);

        const UpdateScenario::Run run = s.run();
        verifyStaged(run);
        const QByteArray base = installed == QLatin1String("2.31") ? kRelease231 : kRelease235;
        const QByteArray other = installed == QLatin1String("2.31") ? kRelease235 : kRelease231;
        QCOMPARE(s.requests(patchPath(base)).size(), 1);
        QCOMPARE(s.requests(patchPath(other)).size(), 0);
        QCOMPARE(s.requests(s.storePath(kBig)).size(), 0);
        QStringList patched = UpdateScenario::journal(QStringLiteral("[ota] patched:"));
        patched.sort();
        QCOMPARE(patched, (QStringList{QStringLiteral("[ota] patched: %1").arg(kBig), QStringLiteral("[ota] patched: %1").arg(kOther)}));
        QCOMPARE(s.requests(s.storePath(kOther)).size(), 0);
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] patch not used")).isEmpty());
    }

    // Whatever goes wrong with the patch, the file comes whole, once, and the update
    // goes through.
    void wholeFileWhenThePatchFails_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("corrupt patch") << QStringLiteral("corrupt") << QStringLiteral("patch damaged");
        QTest::newRow("patch download interrupted") << QStringLiteral("interrupted") << QString();
        QTest::newRow("patch missing on the server") << QStringLiteral("missing") << QString();
        QTest::newRow("patch made from another base") << QStringLiteral("other base")
                                                      << QStringLiteral("patch damaged: ");
    }
    void wholeFileWhenThePatchFails()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        UpdateScenario &s = m_ota.scenario();
        prepare(QStringLiteral("2.31"));
        const QString patchFile = s.outDir() + QStringLiteral("/patches/") + patchName(kRelease231);
        if (fault == QLatin1String("corrupt")) {
            QByteArray patch = readFile(patchFile);
            patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0x55);
            QVERIFY(writeTo(patchFile, patch));
        } else if (fault == QLatin1String("interrupted")) {
            QVERIFY(m_ota.service().setFault(patchPath(kRelease231), {rule({{"truncateAfterBytes", 100}})}));
        } else if (fault == QLatin1String("missing")) {
            QVERIFY(QFile::remove(patchFile));
        } else {
            // The 2.35 patch, offered (and signed) as one from 2.31: the digests of the
            // patch itself are right, what it makes is not.
            QJsonObject manifest = s.manifest();
            QJsonObject files = manifest.value(QLatin1String("files")).toObject();
            QJsonObject entry = files.value(kBig).toObject();
            QJsonArray patches;
            for (const QJsonValue &value : entry.value(QLatin1String("patches")).toArray()) {
                QJsonObject patch = value.toObject();
                if (patch.value(QLatin1String("from")).toString() == sha256(kRelease235)) {
                    patch.insert(QStringLiteral("from"), sha256(kRelease231));
                    patches.append(patch);
                }
            }
            entry.insert(QStringLiteral("patches"), patches);
            files.insert(kBig, entry);
            manifest.insert(QStringLiteral("files"), files);
            manifest.remove(QStringLiteral("patchSignature"));
            QVERIFY(s.serveSigned(manifest));
            QVERIFY(QFile::remove(patchFile));
            QVERIFY(QFile::copy(s.outDir() + QStringLiteral("/patches/") + patchName(kRelease235), patchFile));
        }

        const UpdateScenario::Run run = s.run({QStringLiteral("--file-retry-ms"), QStringLiteral("20")});
        verifyStaged(run);
        const QStringList notUsed = UpdateScenario::journal(QStringLiteral("[ota] patch not used"));
        QCOMPARE(notUsed.size(), 1);
        QVERIFY2(notUsed.first().endsWith(QStringLiteral("whole file: ") + kBig), qPrintable(notUsed.first()));
        if (!reason.isEmpty())
            QVERIFY2(notUsed.first().contains(QLatin1Char('(') + reason), qPrintable(notUsed.first()));
        // Once each: the patch is not tried again, the whole file needs no retry.
        QCOMPARE(s.requests(patchPath(kRelease231)).size(), 1);
        QCOMPARE(s.requests(s.storePath(kBig)).size(), 1);
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] retry")).isEmpty());
        // The other file's patch is not touched by this one's failure.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] patched:")), QStringList{QStringLiteral("[ota] patched: %1").arg(kOther)});
    }

    // A user's own copy matches no patch: no patch is asked for, and without one the
    // delta is most of the whole, which comes as the full package.
    void baseChangedByTheUser()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare(QStringLiteral("2.31"));
        QVERIFY(s.install(kBig, changedSlightly(kRelease231, 7)));
        QVERIFY(s.install(kOther, changedSlightly(kOther231, 7)));

        const UpdateScenario::Run run = s.run();
        verifyStaged(run);
        QCOMPARE(s.requests(s.packagePath()).size(), 1);
        QCOMPARE(s.requests(s.storePath(kBig)).size(), 0);
        QCOMPARE(s.requests(patchPath(kRelease231)).size(), 0);
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] patches for")).isEmpty());
    }

    // Patches count with their own size when the client weighs the delta against the
    // full package: a delta far above half of the whole still goes file by file.
    void patchesKeepTheDeltaSmall()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare(QStringLiteral("2.35"));
        const UpdateScenario::Run run = s.run();
        verifyStaged(run);
        QCOMPARE(s.requests(s.packagePath()).size(), 0);
        const QStringList lines = UpdateScenario::journal(QStringLiteral("[ota] patches for"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("[ota] patches for 2 files: ")), qPrintable(lines.first()));
    }
};

QTEST_GUILESS_MAIN(TestOtaPatch)
#include "tst_otapatch.moc"
