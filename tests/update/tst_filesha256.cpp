/*
 * Checks that the three ways of hashing, from memory, from an open device and from a path, agree
 * with each other and with outside references. Fixed messages are compared with published digests,
 * and random files with the output of the sha256sum program. Paths that cannot be read as files
 * must give an empty string.
 */
#include "update/FileSha256.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

// Digests are checked against the system's sha256sum, an implementation of its own.
class TestFileSha256 : public QObject
{
    Q_OBJECT

private:
    // Shared by the rows, so file names carry the size to keep them apart.
    QTemporaryDir m_dir;

    static QString referenceDigest(const QString &path)
    {
        QProcess process;
        process.start(QStringLiteral("sha256sum"), {path});
        // Covers a program that is absent, hangs or reports an error. The text returned then
        // cannot equal a digest, so the calling comparison fails.
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            return QStringLiteral("sha256sum failed");
        // The output begins with 64 hex digits, followed by the file's name, which is cut off
        // here.
        return QString::fromLatin1(process.readAllStandardOutput().left(64));
    }

private Q_SLOTS:
    void knownDigests_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << QByteArray() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("abc") << QByteArray("abc") << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        // 56 bytes: with the padding byte and the 8-byte length that makes 65, one more than a
        // 64-byte block holds, so a second block is needed.
        QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                    << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
        QTest::newRow("million a") << QByteArray(1000000, 'a')
                                   << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    }
    void knownDigests()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, digest);
        QCOMPARE(sha256Hex(message), digest);
        // The buffer reads the message in place, so message must outlive it.
        QBuffer buffer(&message);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QCOMPARE(deviceSha256Hex(buffer), digest);
    }

    // Sizes around the 64 KiB reading chunk.
    void filesLikeSha256sum_data()
    {
        QTest::addColumn<int>("size");
        // One byte below, at and above a full chunk, then several chunks with a short rest: 3 *
        // 65536 + 7 leaves 7 bytes for the last read.
        for (int size : {0, 1, 65535, 65536, 65537, 3 * 65536 + 7, 5 * 1024 * 1024 + 3})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void filesLikeSha256sum()
    {
#ifdef Q_OS_WIN
        QSKIP("no sha256sum on Windows: the digests are compared with it on Linux");
#endif
        QFETCH(int, size);
        QVERIFY(m_dir.isValid());
        QByteArray content(size, Qt::Uninitialized);
        for (char &c : content)
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        const QString path = m_dir.filePath(QStringLiteral("file-%1.bin").arg(size));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(size));
        // Closing flushes what QFile still buffers; otherwise the hash could be taken of a shorter
        // file.
        file.close();

        const QString digest = fileSha256Hex(path);
        QCOMPARE(digest, referenceDigest(path));
        QCOMPARE(sha256Hex(content), digest);
    }

    void unreadableGivesNoDigest_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << "no-such-file";
        QTest::newRow("folder") << "a-folder";
    }
    void unreadableGivesNoDigest()
    {
        QFETCH(QString, name);
        // mkpath also succeeds when the folder exists, so both rows can run this in the shared
        // directory.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("a-folder")));
        QCOMPARE(fileSha256Hex(m_dir.filePath(name)), QString());
    }
};

QTEST_GUILESS_MAIN(TestFileSha256)
#include "tst_filesha256.moc"
