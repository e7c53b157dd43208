/*
 * Checks which files ScanStageWorker reports as needed when it compares an installed folder with a
 * manifest. init() installs three files and lists them in m_manifest with size and SHA-256; a test
 * then changes the folder or the manifest and calls scan(), which runs the worker in its own
 * thread and returns its single result. Named pipes stand for files that must not be read, since
 * reading one blocks. They are recorded in m_fifos so that scan() and cleanup() can release them.
 */
#include "tests/support/TestFiles.h"
#include "update/FileSha256.h"
#include "update/ScanStageWorker.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

struct ScanResult
{
    bool ok = false;
    QList<DeltaEntry> needed;
    QString error;
    // Set inside the slot: true when `done` was delivered in the test object's thread and not in
    // the worker's.
    bool onReceiverThread = false;
};

bool makeFifo(const QString &path)
{
    // execute() gives a negative number when mkfifo cannot be started or crashes, so that counts
    // as failure too.
    return QProcess::execute(QStringLiteral("mkfifo"), {path}) == 0;
}

// Opening a pipe for reading and writing never blocks, and it lets a reader that is
// stuck in opening go on to an immediate end of data.
void releaseFifo(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadWrite))
        file.close();
}

} // namespace

class TestScanStageWorker : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_app;
    ManifestFiles m_manifest;
    // Each pipe a test makes must be added here; a scan blocked on an unlisted one would not be
    // let go.
    QStringList m_fifos;

    // Writes the file and lists it under the same key, so folder and manifest agree until a test
    // changes one of them.
    void install(const QString &key, const QByteArray &content)
    {
        QVERIFY(writeFile(m_app + QLatin1Char('/') + key, content));
        m_manifest.insert(key, {content.size(), sha256Hex(content)});
    }

    // Runs a worker over the manifest and waits for its one `done`.
    std::optional<ScanResult> scan(int timeoutMs = 20000)
    {
        std::optional<ScanResult> result;
        int count = 0;
        // Declared after `result` and `count`, which the slot writes to, so a worker still owned
        // at return is destroyed before they are.
        QObject owner;
        auto *worker = new ScanStageWorker(&owner, m_app, m_manifest);
        // Becomes null once the worker is deleted. Deletion follows the thread's finished signal,
        // so a null pointer also means that the thread has ended.
        QPointer<ScanStageWorker> alive(worker);
        connect(worker, &ScanStageWorker::done, this, [&](bool ok, const QList<DeltaEntry> &needed, const QString &error) {
            ++count;
            result = ScanResult{ok, needed, error, QThread::currentThread() == thread()};
        });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
        if (!QTest::qWaitFor([&] { return result.has_value() && !alive; }, timeoutMs)) {
            // A scan stuck on a pipe must be let go before its owner waits for it.
            for (const QString &fifo : std::as_const(m_fifos))
                releaseFifo(fifo);
            if (!QTest::qWaitFor([&] { return !alive; }, timeoutMs))
                qWarning("the scan did not end after its pipes were released");
            return std::nullopt;
        }
        // A second `done` would already be queued behind the deletion.
        QTest::qWait(20);
        // More than one `done` is reported like none at all, and the callers fail on the missing
        // value.
        return count == 1 ? result : std::nullopt;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_app = m_dir->filePath(QStringLiteral("app folder"));
        QVERIFY(QDir().mkpath(m_app));
        m_manifest.clear();
        m_fifos.clear();
        install(QStringLiteral("Orvex"), QByteArray("program v2"));
        install(QStringLiteral("a/b c.dll"), QByteArray(200000, 'x'));
        install(QStringLiteral("资源/ä.txt"), QByteArray("text"));
    }
    void cleanup()
    {
        for (const QString &fifo : std::as_const(m_fifos))
            releaseFifo(fifo);
    }

    void compares_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("needed");
        QTest::newRow("identical") << "identical" << QStringList();
        QTest::newRow("upper-case digests") << "upper case" << QStringList();
        QTest::newRow("same size, other content") << "content" << QStringList{"a/b c.dll"};
        QTest::newRow("other size is not hashed") << "size" << QStringList{"资源/ä.txt"};
        QTest::newRow("missing locally") << "missing" << QStringList{"Orvex"};
        QTest::newRow("local extra file ignored") << "extra" << QStringList();
        QTest::newRow("folder in the file's place") << "folder" << QStringList{"Orvex"};
    }
    void compares()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, needed);
        if (change == QLatin1String("upper case")) {
            // Hex digests that differ only in letter case must count as equal.
            for (ManifestFile &file : m_manifest)
                file.sha256 = file.sha256.toUpper();
        } else if (change == QLatin1String("content")) {
            // The size stays at 200000 bytes, so only the digest can reveal the change.
            QVERIFY(writeFile(m_app + QStringLiteral("/a/b c.dll"), QByteArray(200000, 'y')));
        } else if (change == QLatin1String("size")) {
            // A pipe reports size 0 and blocks whoever reads it: hashing it would hang the scan.
#ifdef Q_OS_WIN
            QSKIP("Windows has no pipes in the file system: the unhashed size change is tested on Linux");
#endif
            const QString path = m_app + QStringLiteral("/资源/ä.txt");
            QVERIFY(QFile::remove(path));
            // The manifest lists 4 bytes for this key ("text") and the pipe reports 0, so the size
            // alone has to mark the file as needed.
            QVERIFY(makeFifo(path));
            m_fifos.append(path);
        } else if (change == QLatin1String("missing")) {
            QVERIFY(QFile::remove(m_app + QStringLiteral("/Orvex")));
        } else if (change == QLatin1String("extra")) {
            QVERIFY(writeFile(m_app + QStringLiteral("/a/not listed.dll"), "extra"));
        } else if (change == QLatin1String("folder")) {
            QVERIFY(QFile::remove(m_app + QStringLiteral("/Orvex")));
            // Something with the right name still exists, so a mere test for existence would take
            // the program as present.
            QVERIFY(QDir().mkpath(m_app + QStringLiteral("/Orvex")));
        }

        const std::optional<ScanResult> result = scan();
        QVERIFY2(result.has_value(), "the scan did not end with exactly one done");
        QVERIFY(result->ok);
        QVERIFY(result->error.isEmpty());
        QVERIFY(result->onReceiverThread);
        QStringList got;
        for (const DeltaEntry &entry : std::as_const(result->needed)) {
            got.append(entry.path);
            // Size and digest exactly as the manifest states them.
            QCOMPARE(entry.size, m_manifest.value(entry.path).size);
            QCOMPARE(entry.sha256, m_manifest.value(entry.path).sha256);
        }
        // The worker's order is not part of the check, so both lists are sorted.
        got.sort();
        needed.sort();
        QCOMPARE(got, needed);
    }

    // A key holding "|" has never been fetched: it stays out of the delta, the others do not.
    void keyWithBarLeftOut()
    {
        // Neither this file nor the next exists in the folder, so both would be needed if the bar
        // made no difference.
        m_manifest.insert(QStringLiteral("odd|name.dll"), {5, QString(64, QLatin1Char('A'))});
        // The odd size and the upper-case digest must come back unchanged: the scan passes on
        // manifest values without correcting them.
        m_manifest.insert(QStringLiteral("missing.dll"), {-3, QString(64, QLatin1Char('A'))});
        const std::optional<ScanResult> result = scan();
        QVERIFY(result.has_value());
        QVERIFY(result->ok);
        QCOMPARE(result->needed.size(), 1);
        QCOMPARE(result->needed.first().path, QStringLiteral("missing.dll"));
        QCOMPARE(result->needed.first().size, qint64(-3));
        QCOMPARE(result->needed.first().sha256, QString(64, QLatin1Char('A')));
    }

    void unsafeKeysEndTheScan_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("parent") << "../outside.dll";
        QTest::newRow("absolute") << "/etc/passwd";
        // Drive letters, backslashes and stream names have a meaning on Windows only, yet this
        // test runs only elsewhere: the keys must be refused on each platform.
        QTest::newRow("drive") << "C:/x.dll";
        QTest::newRow("backslash") << "a\\b.dll";
        QTest::newRow("stream") << "Orvex:ads";
        // Joined to the folder's path, an empty key would name the application folder itself.
        QTest::newRow("empty") << "";
    }
    void unsafeKeysEndTheScan()
    {
        QFETCH(QString, key);
        // A pipe that would block the scan if anything were hashed before the keys are checked.
#ifdef Q_OS_WIN
        QSKIP("Windows has no pipes in the file system: the check before any hashing is tested on Linux");
#endif
        const QString fifo = m_app + QStringLiteral("/pipe");
        QVERIFY(makeFifo(fifo));
        m_fifos.append(fifo);
        // Size 0 equals what the pipe reports, so the size check would not spare it: a comparison
        // would go on to hash it and block.
        m_manifest.insert(QStringLiteral("pipe"), {0, QString(64, QLatin1Char('0'))});
        m_manifest.insert(key, {5, QString(64, QLatin1Char('0'))});

        const std::optional<ScanResult> result = scan();
        QVERIFY2(result.has_value(), "the scan did not end with exactly one done");
        QVERIFY(!result->ok);
        // A refused manifest gives no partial list, even though the other keys are fine.
        QVERIFY(result->needed.isEmpty());
        QCOMPARE(result->error, QStringLiteral("非法文件路径: %1").arg(key));
    }

    void emptyManifestNeedsNothing()
    {
        m_manifest.clear();
        // The three installed files are still on disk, but without a manifest entry none of them
        // is looked for.
        const std::optional<ScanResult> result = scan();
        QVERIFY(result.has_value());
        QVERIFY(result->ok);
        QVERIFY(result->needed.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestScanStageWorker)
#include "tst_scanstageworker.moc"
