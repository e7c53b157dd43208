/*
 * Runs PatchApply on a real zstd patch and checks that the job ends either with the exact target
 * bytes in the staged file or with a failure text and no staged file. The object holds one base,
 * one target and one patch; initTestCase makes the last two, and settingsIn turns them into
 * settings that would succeed. Each table row then names a fault, which outcomes() puts into the
 * settings or onto the disk before it builds the job. killedHalfway drives the event loop itself,
 * because it has to stop the job between two steps.
 */
#include "update/FilePatch.h"
#include "update/PatchApply.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <zstd.h>

namespace {

QString sha256(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Random bytes hardly compress, so a patch between two such contents can be small only by pointing
// into the base. Separate seeds (1 for the base, 3 for the target's tail) keep the contents
// unrelated.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// zstd's patch mode, as the publisher uses it. A window given as `streamedWindowLog`
// is written into the frame as it stands (the size is not known in advance).
QByteArray makePatch(const QByteArray &base, const QByteArray &target, int streamedWindowLog = 0)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    // Puts a checksum of the decoded content into the frame, so that zstd can notice a result
    // built on the wrong base.
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    // The window has to span base and target together for matches to reach back to the base's
    // start: about 3 MiB each, 6 MiB in sum, within the 8 MiB of log 23.
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, streamedWindowLog ? streamedWindowLog : 23);
    if (streamedWindowLog)
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    // The context refers to the base without copying it, so `base` must stay unchanged until the
    // frame is complete.
    ZSTD_CCtx_refPrefix(context, base.constData(), size_t(base.size()));
    QByteArray patch(int(ZSTD_compressBound(size_t(target.size()))) + 1024, Qt::Uninitialized);
    ZSTD_outBuffer out{patch.data(), size_t(patch.size()), 0};
    ZSTD_inBuffer in{target.constData(), size_t(target.size()), 0};
    // A first call with ZSTD_e_end would tell zstd the whole input size, and it would shrink the
    // window to fit. Beginning with ZSTD_e_continue leaves the size open, so the requested window
    // reaches the frame header.
    if (streamedWindowLog)
        ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    // The return value is what is still to be flushed; 0 means the frame is complete. The buffer
    // is sized from ZSTD_compressBound, so one pass normally has room for all of it.
    while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) > 0) {
    }
    ZSTD_freeCCtx(context);
    patch.truncate(int(out.pos));
    return patch;
}

// Replaces the whole file and counts a short write as failure. It creates no folders, so the
// parent has to exist.
bool writeTo(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

// One patch applied into a staged file: the result is the file the manifest describes, or
// a failure with its reason and no staged file at all.
class TestPatchApply : public QObject
{
    Q_OBJECT

private:
    // The 13 odd bytes keep the size off any slice border: at 256 KiB a slice this is 12 full
    // slices and a rest of 13 bytes.
    const QByteArray m_base = noise(3 * 1024 * 1024 + 13, 1);
    QByteArray m_target;
    QByteArray m_patch;

    // Describes a job that succeeds, provided m_base is written to basePath. It reads m_target and
    // m_patch, so initTestCase must have run. The digests come from the members and not from the
    // disk, which lets a test alter the installed file and still expect the old one.
    PatchApply::Settings settingsIn(const QTemporaryDir &dir) const
    {
        PatchApply::Settings settings;
        settings.basePath = dir.filePath(QStringLiteral("installed.dll"));
        settings.baseSha256 = sha256(m_base);
        settings.patch = m_patch;
        settings.destination = dir.filePath(QStringLiteral("staging/lib/installed.dll"));
        settings.targetSize = m_target.size();
        settings.targetSha256 = sha256(m_target);
        // Many slices, so that every step is taken more than once.
        settings.sliceBytes = 256 * 1024;
        return settings;
    }

    // Gives "ok", the job's failure text, or "did not end" after a minute; no row expects the
    // last, so a hanging job fails its row.
    static QString run(PatchApply &apply)
    {
        // The spy exists before start(), and isFinished() is asked before waiting: a job that
        // ended inside start() would otherwise be waited for in vain.
        QSignalSpy done(&apply, &Job::done);
        apply.start();
        if (!apply.isFinished() && !done.wait(60000))
            return QStringLiteral("did not end");
        return apply.result().succeeded() ? QStringLiteral("ok") : apply.failure();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_target = m_base;
        QRandomGenerator generator(2);
        for (int i = 0; i < 200; ++i)
            m_target[int(generator.bounded(m_target.size()))] = char(generator.generate());
        // These 4096 bytes occur nowhere in the base, so the patch has to carry them itself and
        // the target is longer than the base.
        m_target.append(noise(4096, 3));
        m_patch = makePatch(m_base, m_target);
        // Less than a tenth of the target, about 315 kB, is possible only if the patch really
        // refers to the base.
        QVERIFY(m_patch.size() > 0 && m_patch.size() < m_target.size() / 10);
    }

    // `outcome` is the beginning of the expected text, not all of it: rows ending in "patch
    // damaged:" leave the detail after the colon open.
    void outcomes_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("good patch") << QString() << QStringLiteral("ok");
        QTest::newRow("good patch over an older staged copy") << QStringLiteral("staged copy") << QStringLiteral("ok");
        QTest::newRow("installed file changed since the scan") << QStringLiteral("base changed")
                                                               << QStringLiteral("installed file changed");
        QTest::newRow("installed file grown since the scan") << QStringLiteral("base grown")
                                                             << QStringLiteral("installed file changed");
        QTest::newRow("installed file gone") << QStringLiteral("base gone") << QStringLiteral("installed file unreadable");
        QTest::newRow("patch for another base") << QStringLiteral("other base")
                                                << QStringLiteral("patch damaged:");
        QTest::newRow("corrupt patch") << QStringLiteral("corrupt") << QStringLiteral("patch damaged:");
        QTest::newRow("patch cut short") << QStringLiteral("cut") << QStringLiteral("patch damaged: it ends early");
        QTest::newRow("bytes after the patch") << QStringLiteral("trailing") << QStringLiteral("patch damaged: bytes after its end");
        QTest::newRow("result not the manifest's file") << QStringLiteral("other digest")
                                                        << QStringLiteral("result differs from the manifest");
        QTest::newRow("result longer than the manifest's file") << QStringLiteral("shorter target")
                                                                << QStringLiteral("patch gives another file");
        QTest::newRow("result shorter than the manifest's file") << QStringLiteral("longer target")
                                                                 << QStringLiteral("result differs from the manifest");
        QTest::newRow("window beyond 64 MiB") << QStringLiteral("window") << QStringLiteral("patch damaged: Frame requires too much memory for decoding");
        QTest::newRow("staged file cannot be written") << QStringLiteral("unwritable") << QStringLiteral("staged file not writable");
    }
    void outcomes()
    {
        QFETCH(QString, fault);
        QFETCH(QString, outcome);
        QTemporaryDir dir;
        PatchApply::Settings settings = settingsIn(dir);
        QVERIFY(writeTo(settings.basePath, m_base));
        QVERIFY(QDir().mkpath(QFileInfo(settings.destination).path()));
        if (fault == QLatin1String("staged copy")) {
            QVERIFY(writeTo(settings.destination, "an older copy"));
        } else if (fault == QLatin1String("base changed")) {
            QByteArray changed = m_base;
            // One flipped bit keeps the size equal, so only the digest can show the change.
            changed[100] = char(changed.at(100) ^ 1);
            QVERIFY(writeTo(settings.basePath, changed));
        } else if (fault == QLatin1String("base grown")) {
            // The first bytes still match the expected base in full; the four extra ones have to
            // be noticed.
            QVERIFY(writeTo(settings.basePath, m_base + "more"));
        } else if (fault == QLatin1String("base gone")) {
            QVERIFY(QFile::remove(settings.basePath));
        } else if (fault == QLatin1String("other base")) {
            // Made from a base that holds the target's bytes where the installed one does not.
            QByteArray other = m_target;
            other[7] = char(other.at(7) ^ 1);
            settings.patch = makePatch(other, m_target);
        } else if (fault == QLatin1String("corrupt")) {
            settings.patch[settings.patch.size() / 2] = char(settings.patch.at(settings.patch.size() / 2) ^ 0x5a);
        } else if (fault == QLatin1String("cut")) {
            settings.patch.chop(settings.patch.size() / 3);
        } else if (fault == QLatin1String("trailing")) {
            // What follows is a complete frame of its own, so a decoder that simply went on would
            // find valid input.
            settings.patch.append(makePatch(m_base, "x"));
        } else if (fault == QLatin1String("other digest")) {
            // Base and patch are both good here, so the mismatch can show only in the digest of
            // the finished result.
            settings.targetSha256 = sha256(m_base);
        } else if (fault == QLatin1String("shorter target")) {
            // The patch yields 3149837 bytes. Expecting 3149836 ends with "patch gives another
            // file", while expecting 3149838 in the next case ends with "result differs from the
            // manifest".
            settings.targetSize -= 1;
        } else if (fault == QLatin1String("longer target")) {
            settings.targetSize += 1;
        } else if (fault == QLatin1String("window")) {
            // A non-zero third argument takes makePatch's streaming way; without it the window
            // would be shrunk to the content and the limit never reached.
            settings.patch = makePatch(m_base, m_target, kPatchWindowLogMax + 1);
        } else if (fault == QLatin1String("unwritable")) {
            // A file where the staged file's folder should be.
            QVERIFY(QDir(QFileInfo(settings.destination).path()).removeRecursively());
            QVERIFY(writeTo(QFileInfo(settings.destination).path(), "in the way"));
        }

        PatchApply apply(settings);
        const QString result = run(apply);
        QVERIFY2(result.startsWith(outcome), qPrintable(result));
        if (outcome == QLatin1String("ok")) {
            QCOMPARE(QFileInfo(settings.destination).size(), qint64(m_target.size()));
            QFile staged(settings.destination);
            QVERIFY(staged.open(QIODevice::ReadOnly));
            QCOMPARE(staged.readAll(), m_target);
        } else {
            // Nothing half-made is left for the updater to install.
            QVERIFY(!QFileInfo(settings.destination).isFile() || fault == QLatin1String("unwritable"));
        }
    }

    // Ended from outside halfway: the part written so far goes.
    void killedHalfway()
    {
        QTemporaryDir dir;
        PatchApply::Settings settings = settingsIn(dir);
        // Small steps, some 3000 for the base alone, leave time to catch the job with a partly
        // written file.
        settings.sliceBytes = 1024;
        QVERIFY(writeTo(settings.basePath, m_base));
        PatchApply apply(settings);
        apply.start();
        // A missing file also has size 0, so this waits for the first bytes written. QFileInfo
        // caches what it read, hence a new one each turn.
        while (!apply.isFinished() && QFileInfo(settings.destination).size() == 0)
            QCoreApplication::processEvents();
        // Tells a job caught at work from one that ended before the loop saw any output.
        QVERIFY(!apply.isFinished());
        apply.kill();
        QVERIFY(apply.killed());
        // No events are processed after kill(), so the file has to be gone by the time kill()
        // returns.
        QVERIFY(!QFileInfo::exists(settings.destination));
    }
};

QTEST_GUILESS_MAIN(TestPatchApply)
#include "tst_patchapply.moc"
