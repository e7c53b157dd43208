// The file-exchange methods of the bridge, called the way the web UI calls them: the
// open-file dialog answered like a user would, real files in a per-test home.
#include "bridge/ShellBridge.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "exchange/FileExchangeJobs.h"
#include "tests/exchange/BlankPageBridge.h"
#include "tests/exchange/BridgeCaller.h"
#include "tests/exchange/FileDialogAnswer.h"
#include "tests/exchange/ImmutableFlag.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestDesktop.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "web/BridgeWindow.h"

#include <QDir>
#include <QFile>
#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <limits>
#include <memory>

namespace {

// The largest chunk size or index an int can carry. Multiplied by even a small second factor it
// leaves the 32-bit range, which is what the cases using it are after.
constexpr int kIntMax = std::numeric_limits<int>::max();
// Sixteen lower-case hex digits and nothing else. The empty string that answers a refused request
// does not match, so this check also tells success from refusal.
const QRegularExpression kJobId(QStringLiteral("^[0-9a-f]{16}$"));
// The cases pick one file after another at once: no window for picks held back by a
// dialog that has just closed.
const BridgeTimings kPickAtOnce{{}, FileExchangeTimings{0}, nullptr};

// Every entry of a folder, hidden ones included.
QStringList entries(const QString &folder)
{
    // entryList() orders by its own sort flags. Sorting again by plain string order makes the
    // result comparable with what sorted() returns.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Brings an expected list into the order of entries(), so that cases can name files in whatever
// order reads best.
QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

// The largest address space this process has used so far, in KiB; 0 when unknown.
qint64 peakVirtualKiB()
{
    // The peak only ever rises, so the difference of two readings shows a large allocation even
    // when it was freed in between. Where /proc does not exist the answer is 0, and the caller has
    // to skip.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The line holds the label, white space, the number and a unit. Seven characters of label are
    // dropped, the rest is trimmed, and the first word is the number.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmPeak:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The form in which chunks cross the bridge in both directions: what propReadChunk returns and
// what propAppendSave takes.
QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// One bridge serves nearly all cases, while init() gives each a new home. Jobs live in the bridge,
// not in the home, so a case has to finish or clean up every job it starts: a job left behind
// would count towards the limit that openJobsAreLimited() measures exactly.
class TestFileExchangeJobs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void pickAnswersIdNameAndSize_data();
    void pickAnswersIdNameAndSize();
    void cancelledPickMakesNoJob();
    void readChunks_data();
    void readChunks();
    void chunkArithmeticIsSixtyFourBit();
    void hugeChunkSizeTakesOnlyWhatTheFileHolds();
    void readsTheFileAsItIsNow();
    void badIdsGetNeutralResultsAndLoseNothing_data();
    void badIdsGetNeutralResultsAndLoseNothing();
    void saveBesidePickedFile_data();
    void saveBesidePickedFile();
    void appendDecodesLeniently_data();
    void appendDecodesLeniently();
    void saveToDesktop_data();
    void saveToDesktop();
    void beginFailsWhenTemporaryFileCannotBeMade_data();
    void beginFailsWhenTemporaryFileCannotBeMade();
    void targetThatCannotBeMovedAside_data();
    void targetThatCannotBeMovedAside();
    void failedRenameRestoresTarget_data();
    void failedRenameRestoresTarget();
    void closingWindowDiscardsUnfinishedSaves();
    void chunkIndexMustBeAWholeNumber_data();
    void chunkIndexMustBeAWholeNumber();
    void longNamesShortenOnlyTheTemporaryFile_data();
    void longNamesShortenOnlyTheTemporaryFile();
    void openJobsAreLimited();
    void oneFileDialogAtATime();
    void fullDiskSaveRefusesToFinish();
    void outsideNamesInTheLogAreCut();
    void saveKeepsTheTargetsPermissions_data();
    void saveKeepsTheTargetsPermissions();

private:
    QString pick(BridgeCaller &caller, const QString &path, FileDialogAnswer **seen = nullptr);
    QString pickedId(BridgeCaller &caller, const QString &path);
    QStringList logMessages() const;
    QString beginSave(const QString &openId, const QString &name);

    // Shared by the cases and open from initTestCase() to cleanupTestCase().
    // oneFileDialogAtATime() replaces it for a while and puts it back.
    BlankPageBridge m_ui;

    // Destroyed after m_desktopFolder, whose path lies inside it.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<TestDesktop> m_desktopFolder;
    QString m_work;    // a folder of the user's documents
    QString m_desktop; // where the desktop is for this test
};

void TestFileExchangeJobs::initTestCase()
{
    setOrvexAppNames();
    QVERIFY(m_ui.serve());

    QVERIFY(m_ui.open(kPickAtOnce));
}

void TestFileExchangeJobs::cleanupTestCase()
{
    m_ui.close();
}

// Every case starts with an empty documents folder and an empty log. The desktop is only assigned
// a path: cases rely on the folder itself not existing until a save or the case makes it.
void TestFileExchangeJobs::init()
{
    m_home = std::make_unique<TestHome>();
    QVERIFY(m_home->isValid());
    m_home->makeAppDataFolder();
    m_desktopFolder = std::make_unique<TestDesktop>(m_home->path() + QStringLiteral("/user"));
    m_desktop = m_desktopFolder->path();
    m_work = m_home->path() + QStringLiteral("/work/docs");
    QVERIFY(QDir().mkpath(m_work));
}

// Runs after failed and skipped cases too. Anything that would keep the home from being removed,
// such as a mount or an immutable file, must be undone by the case before this point.
void TestFileExchangeJobs::cleanup()
{
    m_desktopFolder.reset();
    m_home.reset();
}

// Picks a file through the real dialog and returns the raw answer, "id|name|size" or an empty
// string. With seen, the caller gets the answering object to inspect what the dialog showed; it is
// a child of the test object and is freed with it at the latest.
QString TestFileExchangeJobs::pick(BridgeCaller &caller, const QString &path, FileDialogAnswer **seen)
{
    // Made before the call, because the call returns only once the dialog has closed. The object's
    // timer answers from inside the dialog's event loop.
    auto *answer = new FileDialogAnswer(path, this);
    const QString result = caller.call(QStringLiteral("propPickOpen")).toString();
    // Only a warning: the result then fails the caller's own checks, and this line says why.
    if (!answer->answered())
        qWarning("the open-file dialog was not seen");
    if (seen)
        *seen = answer;
    else
        delete answer;
    return result;
}

// The part before the first bar. An empty answer gives an empty id, which kJobId rejects.
QString TestFileExchangeJobs::pickedId(BridgeCaller &caller, const QString &path)
{
    return pick(caller, path).section(QLatin1Char('|'), 0, 0);
}

// Uses the shared bridge. A case with a bridge of its own, such as
// closingWindowDiscardsUnfinishedSaves(), calls propBeginSave through its own caller.
QString TestFileExchangeJobs::beginSave(const QString &openId, const QString &name)
{
    return m_ui.caller().call(QStringLiteral("propBeginSave"), {openId, name}).toString();
}

// Returns the log of the current home, one entry per line and without time stamps, so that cases
// can compare whole messages exactly. A log that was never written counts as empty.
QStringList TestFileExchangeJobs::logMessages() const
{
    QStringList messages;
    QFile log(shellLogPath());
    if (!log.open(QIODevice::ReadOnly))
        return messages;
    const QString text = QString::fromUtf8(log.readAll());
    // Anchored at the start of the line, so digits in brackets further on in a message are kept.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Splitting at the line feed leaves a carriage return behind where lines end in both; it
        // would break the exact comparisons.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        messages << line.remove(stamp);
    }
    return messages;
}

void TestFileExchangeJobs::pickAnswersIdNameAndSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("document") << QStringLiteral("report.docx") << QByteArray("hello world");
    QTest::newRow("chinese name with spaces") << QStringLiteral("标书 第1版.pdf") << QByteArray(1000, 'x');
    QTest::newRow("no extension") << QStringLiteral("README") << QByteArray("abc");
    // Zero bytes are a valid pick: it gets an id and the size 0, and its chunk count is 0 for
    // every chunk size.
    QTest::newRow("empty file") << QStringLiteral("empty.xlsx") << QByteArray();
}

void TestFileExchangeJobs::pickAnswersIdNameAndSize()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const QString path = m_work + QLatin1Char('/') + name;
    QVERIFY(writeFile(path, content));

    FileDialogAnswer *seen = nullptr;
    // None of the names here holds a bar, so a split gives exactly id, name and size.
    const QStringList parts = pick(m_ui.caller(), path, &seen).split(QLatin1Char('|'));
    QVERIFY(seen->answered());
    QCOMPARE(seen->caption(), QStringLiteral("选择文件"));
    // The order matters as well as the wording: the filter for all files comes first and is the
    // one selected when the dialog opens.
    QCOMPARE(seen->nameFilters(), QStringList({QStringLiteral("所有文件 (*.*)"),
                                               QStringLiteral("文档 (*.docx *.docm *.xlsx *.xlsm *.pdf)")}));
    QCOMPARE(seen->selectedNameFilter(), QStringLiteral("所有文件 (*.*)"));

    QCOMPARE(parts.size(), 3);
    QVERIFY2(kJobId.match(parts[0]).hasMatch(), qPrintable(parts[0]));
    QCOMPARE(parts[1], name);
    QCOMPARE(parts[2], QString::number(content.size()));
    // The log names the full path, while the answer to the page carries only the file name.
    QCOMPARE(logMessages(), QStringList{QStringLiteral("[prop] pick %1 (%2 B)").arg(path).arg(content.size())});

    // Rounds up in 64 bits: 11 bytes in chunks of 4 give (11 + 3) / 4 = 3. With the largest int
    // the sum is 2147483657, which no longer fits an int, and the count is 1.
    for (const int chunkSize : {1, 4, 1000, kIntMax}) {
        const qint64 expected = (content.size() + qint64(chunkSize) - 1) / chunkSize;
        QCOMPARE(m_ui.caller().call(QStringLiteral("propChunkCount"), {parts[0], chunkSize}).toLongLong(), expected);
    }
    // Cleaning up an open job forgets the id, so the count falls to 0, but the user's file must
    // stay where it is.
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {parts[0]}));
    QCOMPARE(m_ui.caller().call(QStringLiteral("propChunkCount"), {parts[0], 4}).toInt(), 0);
    QCOMPARE(readFileOrMark(path), content);
}

// An empty path makes the answerer press Escape. The page then gets an empty string, and neither a
// job nor a log line comes of it.
void TestFileExchangeJobs::cancelledPickMakesNoJob()
{
    FileDialogAnswer *seen = nullptr;
    QCOMPARE(pick(m_ui.caller(), QString(), &seen), QString());
    QVERIFY(seen->answered());
    QCOMPARE(logMessages(), QStringList());
}

void TestFileExchangeJobs::readChunks_data()
{
    // The count column depends on the chunk size alone. It is the same for a valid index and for
    // one out of range.
    QTest::addColumn<int>("chunkSize");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("chunk");

    // The file: 10 bytes, binary ones included.
    const QByteArray file("\x00\x01\xfe\xff" "abcdef", 10);
    QTest::newRow("first of three") << 4 << 0 << 3 << file.mid(0, 4);
    QTest::newRow("middle") << 4 << 1 << 3 << file.mid(4, 4);
    // Ten bytes in chunks of 4: the chunk at index 2 starts at offset 8 and holds the two bytes
    // that are left.
    QTest::newRow("short last chunk") << 4 << 2 << 3 << file.mid(8);
    QTest::newRow("index at the end") << 4 << 3 << 3 << QByteArray();
    QTest::newRow("negative index") << 4 << -1 << 3 << QByteArray();
    // The offset would be 4 * 2147483647 = 8589934588. Wrapped to 32 bits that is -4, so the
    // product has to be formed in 64 bits to be seen as past the end.
    QTest::newRow("index far past the end") << 4 << kIntMax << 3 << QByteArray();
    QTest::newRow("chunk of one byte") << 1 << 9 << 10 << file.mid(9);
    QTest::newRow("chunk of the file's size") << 10 << 0 << 1 << file;
    QTest::newRow("chunk far larger than the file") << kIntMax << 0 << 1 << file;
    QTest::newRow("second chunk of a huge size") << kIntMax << 1 << 1 << QByteArray();
    // Zero and negative sizes count as no chunks at all; a plain division would fail on the first
    // and give a negative count for the second.
    QTest::newRow("chunk size zero") << 0 << 0 << 0 << QByteArray();
    QTest::newRow("negative chunk size") << -4 << 0 << 0 << QByteArray();
}

void TestFileExchangeJobs::readChunks()
{
    QFETCH(int, chunkSize);
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(QByteArray, chunk);
    const QString path = m_work + QStringLiteral("/ten.bin");
    // The length is passed because the content starts with a zero byte, which would end a C
    // string. The literal is in two pieces because "abcdef" would otherwise be read as more hex
    // digits of the last escape.
    QVERIFY(writeFile(path, QByteArray("\x00\x01\xfe\xff" "abcdef", 10)));
    const QString id = pickedId(m_ui.caller(), path);
    QVERIFY(kJobId.match(id).hasMatch());

    QCOMPARE(m_ui.caller().call(QStringLiteral("propChunkCount"), {id, chunkSize}).toInt(), count);
    // Past the end, before the start or with a useless chunk size, b64() of the empty array is the
    // empty string, the same answer a bad id gets.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {id, index, chunkSize}).toString(), b64(chunk));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {id}));
}

// Sizes, offsets and counts each have to survive beyond 32 bits, and each is checked by a figure
// that a wrapped calculation could not produce.
void TestFileExchangeJobs::chunkArithmeticIsSixtyFourBit()
{
    // A sparse file of 5 GiB with a marker past 4 GiB: offsets and counts that
    // wrapped at 32 bits would land on zeros or give wrong counts.
    const qint64 size = qint64(5) << 30;
    // 4 GiB and 3 MiB, which is the start of chunk 4096 + 3 = 4099 when chunks are 1 MiB. Cut to
    // 32 bits, the offset would be 3 MiB, where the file holds only zeros.
    const qint64 markerAt = (qint64(4) << 30) + (qint64(3) << 20);
    const QString path = m_work + QStringLiteral("/sparse.bin");
    {
        // The scope closes the file before the pick, so the marker is written out and the size is
        // final.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (!file.resize(size) || !file.seek(markerAt) || file.write("MARKER") != 6)
            QSKIP("this file system cannot hold a sparse 5 GiB file");
    }
    const QString answer = pick(m_ui.caller(), path);
    QCOMPARE(answer.section(QLatin1Char('|'), 2), QString::number(size));
    const QString id = answer.section(QLatin1Char('|'), 0, 0);

    const int mib = 1 << 20;
    // 5 GiB divided by 1 MiB, without remainder.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propChunkCount"), {id, mib}).toInt(), 5120);
    // Two chunks of 2147483647 bytes cover 4294967294 of the 5368709120, so a third is needed. A
    // size wrapped to 1 GiB would give 1.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propChunkCount"), {id, kIntMax}).toInt(), 3);
    // More chunks than an index can address: no count rather than a wrong one.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propChunkCount"), {id, 1}).toInt(), 0);

    const QByteArray chunk = QByteArray::fromBase64(
        m_ui.caller().call(QStringLiteral("propReadChunk"), {id, int(markerAt / mib), mib}).toString().toLatin1());
    QCOMPARE(chunk.size(), mib);
    QVERIFY(chunk.startsWith("MARKER"));
    // The last full chunk: it has to come back as a whole MiB of zeros, not as an empty answer.
    const QByteArray last = QByteArray::fromBase64(
        m_ui.caller().call(QStringLiteral("propReadChunk"), {id, 5119, mib}).toString().toLatin1());
    QCOMPARE(last, QByteArray(mib, '\0'));
    // Index 5120 starts exactly at the end of the file, where nothing is left to read.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {id, 5120, mib}).toString(), QString());
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {id}));
}

void TestFileExchangeJobs::hugeChunkSizeTakesOnlyWhatTheFileHolds()
{
    const QString path = m_work + QStringLiteral("/small.txt");
    QVERIFY(writeFile(path, "small file"));
    const QString id = pickedId(m_ui.caller(), path);
    // Taken after the pick, as the dialog itself may enlarge the address space and would otherwise
    // be counted.
    const qint64 before = peakVirtualKiB();
    if (before == 0)
        QSKIP("this system does not report its peak address space");

    // A buffer of the size asked for would add 2 GiB to the address space.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {id, 0, kIntMax}).toString(), b64("small file"));
    // The limit is 512 MiB written in KiB, far above what a ten-byte read needs and far below the
    // 2 GiB of a buffer made to the requested size.
    QVERIFY2(peakVirtualKiB() - before < 512 * 1024,
             qPrintable(QStringLiteral("peak address space grew by %1 KiB").arg(peakVirtualKiB() - before)));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {id}));
}

// A job remembers the path and the size at the pick but no content. Each read opens the file
// afresh, which is why changes, removal and return of the file all show.
void TestFileExchangeJobs::readsTheFileAsItIsNow()
{
    const QString path = m_work + QStringLiteral("/live.txt");
    QVERIFY(writeFile(path, "AAAAAAAAAA"));
    const QString id = pickedId(m_ui.caller(), path);

    // Rewritten and grown after the pick: the count keeps the picked size, the
    // reads see the new bytes, the grown part included.
    QVERIFY(writeFile(path, "BBBBBBBBBBCCCCCC"));
    // The picked size of 10 bytes gives 3 chunks of 4. The file now has 16 bytes, which would be
    // 4.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propChunkCount"), {id, 4}).toInt(), 3);
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {id, 0, 4}).toString(), b64("BBBB"));
    // Index 3 lies outside the count just checked and is still read: offset 12 is inside the file
    // as it is now.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {id, 3, 4}).toString(), b64("CCCC"));

    // Gone: nothing to read, but the job stays and reads the file once it is back.
    QVERIFY(QFile::remove(path));
    // The answer is the same as for an index past the end, so the page cannot tell a missing file
    // from a finished one by it.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {id, 0, 4}).toString(), QString());
    QVERIFY(writeFile(path, "DD"));
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {id, 0, 4}).toString(), b64("DD"));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {id}));
    QCOMPARE(readFileOrMark(path), QByteArray("DD"));
}

void TestFileExchangeJobs::badIdsGetNeutralResultsAndLoseNothing_data()
{
    // Arguments name the jobs by role: "$open", "$save", "$gone" (cleaned up),
    // "$never" (never issued); an invalid expected value marks a method without result.
    QTest::addColumn<QString>("method");
    // Placeholders are needed because rows are built before the test function runs, when no job
    // has an id yet.
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("expected");

    const QString open = QStringLiteral("$open"), save = QStringLiteral("$save");
    const QString gone = QStringLiteral("$gone"), never = QStringLiteral("$never");
    // Open and save jobs share one kind of id, so a method has to check the kind of the job as
    // well as its existence.
    QTest::newRow("chunk count of a save job") << "propChunkCount" << QVariantList{save, 4} << QVariant(0);
    QTest::newRow("chunk of a save job") << "propReadChunk" << QVariantList{save, 0, 4} << QVariant(QString());
    QTest::newRow("chunk count, never issued") << "propChunkCount" << QVariantList{never, 4} << QVariant(0);
    QTest::newRow("chunk, cleaned up") << "propReadChunk" << QVariantList{gone, 0, 4} << QVariant(QString());
    QTest::newRow("chunk, empty id") << "propReadChunk" << QVariantList{QString(), 0, 4} << QVariant(QString());
    QTest::newRow("save beside a save job") << "propBeginSave" << QVariantList{save, "x.txt"} << QVariant(QString());
    QTest::newRow("save beside, cleaned up") << "propBeginSave" << QVariantList{gone, "x.txt"} << QVariant(QString());
    QTest::newRow("save beside, never issued") << "propBeginSave" << QVariantList{never, "x.txt"} << QVariant(QString());
    QTest::newRow("append to an open job") << "propAppendSave" << QVariantList{open, "QUJD"} << QVariant(false);
    QTest::newRow("append, never issued") << "propAppendSave" << QVariantList{never, "QUJD"} << QVariant(false);
    QTest::newRow("finish an open job") << "propFinishSave" << QVariantList{open} << QVariant(QString());
    QTest::newRow("finish, cleaned up") << "propFinishSave" << QVariantList{gone} << QVariant(QString());
    // Cleaning up has no result to check. These rows prove only that the call goes through and
    // that the other jobs survive it.
    QTest::newRow("cleanup, never issued") << "propCleanup" << QVariantList{never} << QVariant();
    QTest::newRow("cleanup, cleaned up") << "propCleanup" << QVariantList{gone} << QVariant();
}

// Sets up one job of each role, makes the bad call of the row, and then carries the two live jobs
// through to the end. A bad call that closed, emptied or removed one of them would show there.
void TestFileExchangeJobs::badIdsGetNeutralResultsAndLoseNothing()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(QVariant, expected);

    const QString source = m_work + QStringLiteral("/source.txt");
    QVERIFY(writeFile(source, "SOURCE"));
    const QString openId = pickedId(m_ui.caller(), source);
    // The same file picked twice gives two jobs; cleaning up this one must not end the first.
    const QString goneId = pickedId(m_ui.caller(), source);
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {goneId}));
    const QString saveId = beginSave(openId, QStringLiteral("out.txt"));
    QVERIFY(kJobId.match(saveId).hasMatch());
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("before ")}).toBool());
    // Taken after the setup, so the comparison below shows that the bad call itself logs nothing.
    const QStringList logBefore = logMessages();

    // Only the local copy of the row's arguments is changed. The id for "$never" has the right
    // form, so it passes as an id and can be rejected only because no job carries it.
    for (QVariant &arg : args) {
        if (arg.toString() == QLatin1String("$open"))
            arg = openId;
        else if (arg.toString() == QLatin1String("$save"))
            arg = saveId;
        else if (arg.toString() == QLatin1String("$gone"))
            arg = goneId;
        else if (arg.toString() == QLatin1String("$never"))
            arg = QStringLiteral("0123456789abcdef");
    }
    if (expected.isValid()) {
        const QVariant result = m_ui.caller().call(method, args);
        // Checked before the value: an invalid QVariant converts to 0, false and the empty string,
        // so a call that failed altogether would otherwise look like the neutral result.
        QVERIFY(result.isValid());
        if (expected.typeId() == QMetaType::Int)
            QCOMPARE(result.toInt(), expected.toInt());
        else if (expected.typeId() == QMetaType::Bool)
            QCOMPARE(result.toBool(), expected.toBool());
        else
            QCOMPARE(result.toString(), expected.toString());
    } else {
        QVERIFY(m_ui.caller().callVoid(method, args));
    }
    QCOMPARE(logMessages(), logBefore);

    // Both jobs carry on as if nothing had happened.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propReadChunk"), {openId, 0, 100}).toString(), b64("SOURCE"));
    // Appended to what was there before the bad call: "before " and "after" must both be in the
    // file, in this order.
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("after")}).toBool());
    const QString target = m_work + QStringLiteral("/out.txt");
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
    QCOMPARE(readFileOrMark(target), QByteArray("before after"));
    QCOMPARE(readFileOrMark(source), QByteArray("SOURCE"));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
    QCOMPARE(entries(m_work), sorted({QStringLiteral("out.txt"), QStringLiteral("source.txt")}));
}

void TestFileExchangeJobs::saveBesidePickedFile_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("savedAs"); // empty: no save job

    QTest::newRow("new name") << "copy.docx" << "copy.docx";
    QTest::newRow("name of the picked file") << "picked.docx" << "picked.docx";
    QTest::newRow("name of another file") << "old.txt" << "old.txt";
    QTest::newRow("chinese name") << "标书（终稿）.docx" << "标书（终稿）.docx";
    // Only the part after the last separator is used as the name, and the file always goes beside
    // the picked one, whatever folders the page puts in front.
    QTest::newRow("folders with slashes") << "sub/dir/x.txt" << "x.txt";
    QTest::newRow("parent folder") << "../up.txt" << "up.txt";
    // Backslashes separate folders on every platform here, although Linux allows them in file
    // names.
    QTest::newRow("folders with backslashes") << "..\\..\\evil.txt" << "evil.txt";
    QTest::newRow("windows absolute path") << "C:\\Users\\u\\Desktop\\w.txt" << "w.txt";
    QTest::newRow("mixed separators") << "a\\b/c\\d.txt" << "d.txt";
    // Nothing follows the last separator, so no name is left and the save is refused. No name is
    // made up in its place.
    QTest::newRow("folder only") << "folder/" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("dot") << "." << "";
    QTest::newRow("dot dot") << ".." << "";
    // The last part is what counts: "a/.." ends in a name that stands for a folder and is refused
    // like ".." alone.
    QTest::newRow("ends in dot dot") << "a/.." << "";
    QTest::newRow("ends in backslash dot dot") << "a\\.." << "";
    // Built from QStrings because a literal with a zero character inside would end there. Control
    // characters refuse the whole name instead of being dropped from it.
    QTest::newRow("NUL inside") << QStringLiteral("a") + QChar(0) + QStringLiteral("b.txt") << "";
    QTest::newRow("NUL at the end") << QStringLiteral("a.txt") + QChar(0) << "";
    QTest::newRow("tab") << "a\tb.txt" << "";
    QTest::newRow("line break") << "a\nb.txt" << "";
    QTest::newRow("escape") << "a\x1b[31m.txt" << "";
    QTest::newRow("delete") << "a\x7f.txt" << "";
}

// Rows with an empty savedAs end early, after showing that a refusal leaves no trace. The others
// follow a save from the temporary file to the finished one and beyond.
void TestFileExchangeJobs::saveBesidePickedFile()
{
    QFETCH(QString, fileName);
    QFETCH(QString, savedAs);
    const QString picked = m_work + QStringLiteral("/picked.docx");
    QVERIFY(writeFile(picked, "PICKED"));
    QVERIFY(writeFile(m_work + QStringLiteral("/old.txt"), "OLD"));
    // The picked file and old.txt. Everything found in the folder later is compared with this
    // list.
    const QStringList before = entries(m_work);
    const QString openId = pickedId(m_ui.caller(), picked);
    const QStringList logAfterPick = logMessages();

    const QString saveId = beginSave(openId, fileName);
    // A refused name makes no temporary file and no log line, and the open job it was asked from
    // can still be cleaned up as usual.
    if (savedAs.isEmpty()) {
        QCOMPARE(saveId, QString());
        QCOMPARE(entries(m_work), before);
        QCOMPARE(logMessages(), logAfterPick);
        QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
        return;
    }
    QVERIFY2(kJobId.match(saveId).hasMatch(), qPrintable(saveId));
    // The bytes go to a hidden file beside the target until the save is complete.
    const QString temp = QLatin1Char('.') + savedAs + QStringLiteral(".vavo-") + saveId;
    // For copy.docx the extra entry is ".copy.docx.vavo-" and the id. When the target exists it is
    // still listed under its own name, so starting a save does not move it.
    QCOMPARE(entries(m_work), sorted(before + QStringList{temp}));
    // Starting a save beside the picked file logs nothing, unlike a save to the desktop, which
    // logs its target at the start.
    QCOMPARE(logMessages(), logAfterPick);

    // The empty chunk in the middle has to be accepted and to add nothing; the content checked
    // below is the two others joined.
    for (const QByteArray &chunk : {QByteArray("first "), QByteArray(), QByteArray("second")})
        QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64(chunk)}).toBool());
    const QString target = m_work + QLatin1Char('/') + savedAs;
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
    QCOMPARE(readFileOrMark(target), QByteArray("first second"));
    QCOMPARE(logMessages(), logAfterPick + QStringList{QStringLiteral("[prop] saved ") + target});

    // Nothing else changed: no temporary file, no backup, nothing outside the folder.
    QStringList expected = before;
    // A save onto an existing name replaces that file, so the list of names stays as it was.
    if (!expected.contains(savedAs))
        expected << savedAs;
    QCOMPARE(entries(m_work), sorted(expected));
    // Looks one folder up, where "../up.txt" would have appeared if its folder part had been
    // followed.
    QCOMPARE(entries(m_home->path() + QStringLiteral("/work")), QStringList{QStringLiteral("docs")});
    if (savedAs != QLatin1String("picked.docx"))
        QCOMPARE(readFileOrMark(picked), QByteArray("PICKED"));

    // The finished job is gone.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), QString());
    // The id of a finished save is as unknown as one never issued, so a late chunk cannot reach
    // the finished file.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("more")}).toBool(), false);
    QCOMPARE(readFileOrMark(target), QByteArray("first second"));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
}

void TestFileExchangeJobs::appendDecodesLeniently_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("plain") << "QUJD" << QByteArray("ABC");
    QTest::newRow("padded") << "QUI=" << QByteArray("AB");
    // Three characters carry 18 bits: two whole bytes come out and the two bits over are dropped.
    QTest::newRow("unpadded") << "QUI" << QByteArray("AB");
    QTest::newRow("binary") << "AP/+AQ==" << QByteArray("\x00\xff\xfe\x01", 4);
    // Characters outside the Base64 alphabet are passed over and decoding goes on, so one stray
    // character costs no data around it.
    QTest::newRow("foreign character skipped") << "QU@JD" << QByteArray("ABC");
    QTest::newRow("line breaks skipped") << "QUJD\r\nREVG" << QByteArray("ABCDEF");
    QTest::newRow("non-latin-1 character skipped") << "QU中JD" << QByteArray("ABC");
    QTest::newRow("padding inside") << "QUJD=QUJD" << QByteArray("ABCABC");
    // The padding sign is skipped too and does not restart the groups of four. The four Q, each
    // 010000 in bits, join to 01000001 00000100 00010000, that is A, 0x04 and 0x10.
    QTest::newRow("padding inside, off the 4-character grid") << "QQ=QQ" << QByteArray("A\x04\x10");
    QTest::newRow("latin-1 letter skipped") << "QUé JD" << QByteArray("ABC");
    // Nothing is decoded, yet the append succeeds and the save ends with an empty file.
    QTest::newRow("nothing but foreign characters") << "@@@" << QByteArray();
    QTest::newRow("empty") << "" << QByteArray();
}

void TestFileExchangeJobs::appendDecodesLeniently()
{
    QFETCH(QString, chunk);
    QFETCH(QByteArray, written);
    const QString picked = m_work + QStringLiteral("/picked.txt");
    QVERIFY(writeFile(picked, "PICKED"));
    const QString openId = pickedId(m_ui.caller(), picked);
    const QString saveId = beginSave(openId, QStringLiteral("decoded.bin"));
    QVERIFY(kJobId.match(saveId).hasMatch());

    // True for every row: foreign characters are not an error, and only the bytes in the finished
    // file tell what was understood.
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, chunk}).toBool());
    const QString target = m_work + QStringLiteral("/decoded.bin");
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
    QCOMPARE(readFileOrMark(target), written);
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
}

void TestFileExchangeJobs::saveToDesktop_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("savedAs"); // empty: no save job
    // Whether the target is already on the desktop; if not, the desktop folder itself does not
    // exist either.
    QTest::addColumn<bool>("existing");

    QTest::newRow("new file") << "d.txt" << "d.txt" << false;
    QTest::newRow("replaces a file") << "d.txt" << "d.txt" << true;
    QTest::newRow("folders with slashes") << "x/y/z.txt" << "z.txt" << false;
    QTest::newRow("folders with backslashes") << "..\\..\\evil.txt" << "evil.txt" << false;
    QTest::newRow("chinese name") << "检查结果.pdf" << "检查结果.pdf" << false;
    QTest::newRow("folder only") << "x\\" << "" << false;
    QTest::newRow("empty") << "" << "" << false;
    QTest::newRow("dot dot") << ".." << "" << false;
    QTest::newRow("NUL inside") << QStringLiteral("d") + QChar(0) + QStringLiteral(".txt") << "" << false;
    QTest::newRow("carriage return") << "d\r.txt" << "" << false;
}

// Needs no picked file, as the target folder is known without one. The name is reduced and refused
// in the same way as for a save beside a picked file.
void TestFileExchangeJobs::saveToDesktop()
{
    QFETCH(QString, fileName);
    QFETCH(QString, savedAs);
    QFETCH(bool, existing);
    if (existing) {
        QVERIFY(QDir().mkpath(m_desktop));
        QVERIFY(writeFile(m_desktop + QLatin1Char('/') + savedAs, "EARLIER"));
    }
    // The parent of the desktop. Its entries show whether the desktop folder was made.
    const QString user = QFileInfo(m_desktop).path();

    const QString saveId = m_ui.caller().call(QStringLiteral("propBeginSaveToDesktop"), {fileName}).toString();
    if (savedAs.isEmpty()) {
        QCOMPARE(saveId, QString());
        QCOMPARE(logMessages(), QStringList());
        // A refused name is turned down before the desktop folder is created.
        QCOMPARE(entries(user), QStringList());
        return;
    }
    QVERIFY2(kJobId.match(saveId).hasMatch(), qPrintable(saveId));
    const QString target = m_desktop + QLatin1Char('/') + savedAs;
    // Logged once the save has begun. beginFailsWhenTemporaryFileCannotBeMade() checks that the
    // line is missing when it has not.
    QCOMPARE(logMessages(), QStringList{QStringLiteral("[prop] save to desktop: ") + target});

    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("on the desktop")}).toBool());
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
    QCOMPARE(readFileOrMark(target), QByteArray("on the desktop"));
    QCOMPARE(logMessages(), QStringList({QStringLiteral("[prop] save to desktop: ") + target,
                                         QStringLiteral("[prop] saved ") + target}));
    // One file under the final name: the temporary file is gone, and so is whatever was set aside
    // while replacing.
    QCOMPARE(entries(m_desktop), QStringList{savedAs});
    QCOMPARE(entries(user), QStringList{QStringLiteral("Desktop")});
}

void TestFileExchangeJobs::beginFailsWhenTemporaryFileCannotBeMade_data()
{
    QTest::addColumn<bool>("toDesktop");
    QTest::newRow("beside a file whose folder is gone") << false;
    QTest::newRow("desktop that is not a folder") << true;
}

// The name is acceptable in both rows and only the folder is at fault, so here a refusal is
// logged, in contrast to a bad name.
void TestFileExchangeJobs::beginFailsWhenTemporaryFileCannotBeMade()
{
    QFETCH(bool, toDesktop);
    QString result;
    QString folder;
    QString message;
    if (toDesktop) {
        // A plain file takes the desktop's path, so neither the folder nor a file inside it can be
        // made.
        QVERIFY(writeFile(m_desktop, "not a folder"));
        folder = m_desktop;
        message = QStringLiteral("[prop] desktop save begin failed: ");
        result = m_ui.caller().call(QStringLiteral("propBeginSaveToDesktop"), {QStringLiteral("c.txt")}).toString();
    } else {
        folder = m_work + QStringLiteral("/gone");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(folder + QStringLiteral("/a.txt"), "A"));
        const QString openId = pickedId(m_ui.caller(), folder + QStringLiteral("/a.txt"));
        // Removed after the pick: the open job knows only the path, so it is the start of the save
        // that meets the missing folder.
        QVERIFY(QDir(folder).removeRecursively());
        message = QStringLiteral("[prop] save begin failed: ");
        result = beginSave(openId, QStringLiteral("c.txt"));
        QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
    }
    QCOMPARE(result, QString());
    const QStringList log = logMessages();
    QVERIFY(!log.isEmpty());
    // The path is escaped because its dots and other signs would act as pattern characters. The id
    // can only be matched by its form, as the failed call returned none.
    const QRegularExpression line(QLatin1Char('^') + QRegularExpression::escape(message + folder)
                                  + QStringLiteral("/\\.c\\.txt\\.vavo-[0-9a-f]{16}$"));
    QVERIFY2(line.match(log.constLast()).hasMatch(), qPrintable(log.constLast()));
    QVERIFY(!log.constLast().contains(QLatin1String("save to desktop")));
}

void TestFileExchangeJobs::targetThatCannotBeMovedAside_data()
{
    QTest::addColumn<bool>("immutableFile"); // else a folder holds the name
    QTest::addColumn<bool>("retry");         // else the page gives up
    QTest::newRow("immutable file, given up") << true << false;
    QTest::newRow("immutable file, retried when free") << true << true;
    QTest::newRow("folder of that name, given up") << false << false;
    QTest::newRow("folder of that name, retried when gone") << false << true;
}

// The finish has to move the old target out of the way first. When that fails, nothing may be
// lost: the target stays as it was and the new bytes wait in the temporary file for a retry or a
// cleanup.
void TestFileExchangeJobs::targetThatCannotBeMovedAside()
{
    QFETCH(bool, immutableFile);
    QFETCH(bool, retry);
    const QString target = m_work + QStringLiteral("/target.docx");
    const QString source = m_work + QStringLiteral("/source.docx");
    QVERIFY(writeFile(source, "SOURCE"));
    if (immutableFile) {
        QVERIFY(writeFile(target, "ORIGINAL"));
        if (!ImmutableFlag::set(target, true))
            QSKIP("the immutable attribute cannot be set here (needs CAP_LINUX_IMMUTABLE and ext4, xfs or btrfs)");
    } else {
        QVERIFY(QDir().mkpath(target));
        // Content inside the folder shows whether it was emptied or replaced, which its name alone
        // would not.
        QVERIFY(writeFile(target + QStringLiteral("/inside.txt"), "INSIDE"));
    }
    // Runs on every way out, a failed check included, since an immutable file would keep the home
    // from being removed. For a folder, or after the flag was cleared already, its result does not
    // matter.
    const auto release = qScopeGuard([&] { ImmutableFlag::set(target, false); });
    // For the folder both the listing and the file inside are compared. A folder swapped for a
    // file of that name would fail the first.
    const auto targetUnchanged = [&] {
        return immutableFile ? readFileOrMark(target) == "ORIGINAL"
                             : entries(target) == QStringList{QStringLiteral("inside.txt")}
                && readFileOrMark(target + QStringLiteral("/inside.txt")) == "INSIDE";
    };

    const QString openId = pickedId(m_ui.caller(), source);
    const QString saveId = beginSave(openId, QStringLiteral("target.docx"));
    QVERIFY(kJobId.match(saveId).hasMatch());
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("NEW")}).toBool());
    const QString temp = QStringLiteral(".target.docx.vavo-") + saveId;

    // An empty result alone does not say that the job has ended. Here it is kept, as the calls
    // below show.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), QString());
    QCOMPARE(logMessages().constLast(), QStringLiteral("[prop] target busy, save aborted: ") + target);
    QVERIFY(targetUnchanged());
    // The job stays with its temporary file, closed.
    QCOMPARE(entries(m_work), sorted({QStringLiteral("source.docx"), QStringLiteral("target.docx"), temp}));
    // The first attempt to finish closes the temporary file for good, so later chunks are refused
    // even though the id is still known.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("MORE")}).toBool(), false);

    if (retry) {
        if (immutableFile)
            QVERIFY(ImmutableFlag::set(target, false));
        else
            QVERIFY(QDir(target).removeRecursively());
        // The same id and no new chunks: the bytes sent before the failed attempt are all still
        // there, and the refused "MORE" is not among them.
        QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
        QCOMPARE(readFileOrMark(target), QByteArray("NEW"));
        QCOMPARE(logMessages().constLast(), QStringLiteral("[prop] saved ") + target);
    } else {
        // Giving up removes the temporary file and leaves the target alone.
        QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {saveId}));
        QVERIFY(targetUnchanged());
    }
    QCOMPARE(entries(m_work), sorted({QStringLiteral("source.docx"), QStringLiteral("target.docx")}));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
}

void TestFileExchangeJobs::failedRenameRestoresTarget_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("old target restored") << true;
    QTest::newRow("no target before") << false;
}

// Covers the step after the old target was set aside. If the new file cannot take its place, the
// old one has to come back under its own name; without an old one, the name must stay free.
void TestFileExchangeJobs::failedRenameRestoresTarget()
{
    QFETCH(bool, targetExists);
    const QString target = m_work + QStringLiteral("/target.txt");
    const QString source = m_work + QStringLiteral("/source.txt");
    QVERIFY(writeFile(source, "SOURCE"));
    if (targetExists)
        QVERIFY(writeFile(target, "ORIGINAL"));
    const QString openId = pickedId(m_ui.caller(), source);
    const QString saveId = beginSave(openId, QStringLiteral("target.txt"));
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("NEW")}).toBool());

    // The temporary file vanishes before the save is finished.
    const QString temp = m_work + QStringLiteral("/.target.txt.vavo-") + saveId;
#ifdef Q_OS_WIN
    // Windows: the save holds its file open against removal, so it cannot vanish; the
    // save goes on as if nothing had been tried.
    QVERIFY(!QFile::remove(temp));
    // The id is still good after the failed removal, and the save ends normally.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
    QCOMPARE(readFileOrMark(target), QByteArray("NEW"));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
    QSKIP("an open save's temporary file cannot be removed on Windows: the failed rename is tested on Linux");
#endif
    // Linux lets an open file lose its name while it is still being written. The save therefore
    // notices nothing until it renames, which is the failure wanted here.
    QVERIFY(QFile::remove(temp));
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), QString());
    QCOMPARE(logMessages().constLast(), QStringLiteral("[prop] save rename failed: %1 -> %2").arg(temp, target));
    // A backup of the old target left under another name would show up as an extra entry.
    QStringList expected{QStringLiteral("source.txt")};
    if (targetExists) {
        expected << QStringLiteral("target.txt");
        QCOMPARE(readFileOrMark(target), QByteArray("ORIGINAL"));
    }
    QCOMPARE(entries(m_work), sorted(expected));
    // Cleaning up after the failed rename, with no temporary file left to delete, must not touch
    // the restored target.
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {saveId}));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
    QCOMPARE(entries(m_work), sorted(expected));
}

// Uses a window and bridge of its own, since closing them is the point. Its jobs are never cleaned
// up by id: the end of the bridge has to do it, and they do not count among those of the shared
// bridge.
void TestFileExchangeJobs::closingWindowDiscardsUnfinishedSaves()
{
    auto *window = new QWidget;
    // Without this attribute, closing would only hide the window, and the bridge would live on
    // with its jobs.
    window->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ShellBridge> bridge = new ShellBridge(window);
    attachBridgeWindow(bridge, window);
    window->show();
    BridgeCaller caller(bridge);
    QVERIFY(caller.open(m_ui.pageUrl()));

    const QString target = m_work + QStringLiteral("/target.txt");
    const QString blocked = m_work + QStringLiteral("/blocked.txt");
    const QString picked = m_work + QStringLiteral("/picked.txt");
    QVERIFY(writeFile(target, "ORIGINAL"));
    QVERIFY(writeFile(picked, "PICKED"));
    // A folder under the target's name makes the finish fail, as in
    // targetThatCannotBeMovedAside(), and leaves a closed job with its temporary file.
    QVERIFY(QDir().mkpath(blocked));
    const QString openId = pickedId(caller, picked);

    // A save under way, one on the desktop, and one whose finish failed.
    const QString running = caller.call(QStringLiteral("propBeginSave"), {openId, QStringLiteral("target.txt")}).toString();
    QVERIFY(caller.call(QStringLiteral("propAppendSave"), {running, b64("PARTIAL")}).toBool());
    const QString desktop = caller.call(QStringLiteral("propBeginSaveToDesktop"), {QStringLiteral("d.txt")}).toString();
    QVERIFY(caller.call(QStringLiteral("propAppendSave"), {desktop, b64("PARTIAL")}).toBool());
    const QString failed = caller.call(QStringLiteral("propBeginSave"), {openId, QStringLiteral("blocked.txt")}).toString();
    QCOMPARE(caller.call(QStringLiteral("propFinishSave"), {failed}).toString(), QString());
    // The picked file, the old target, the blocking folder and two temporary files. The check
    // makes sure there is something to discard.
    QCOMPARE(entries(m_work).size(), 5);
    QCOMPARE(entries(m_desktop).size(), 1);

    QVERIFY(caller.callVoid(QStringLiteral("closeWindow")));
    // Closing may end after the call has returned, so the event loop is run until the bridge is
    // gone. From here on neither it nor the caller may be used.
    QTRY_VERIFY(bridge.isNull());

    QCOMPARE(entries(m_work), sorted({QStringLiteral("blocked.txt"), QStringLiteral("picked.txt"),
                                      QStringLiteral("target.txt")}));
    // The partial bytes were never in the target itself, so throwing away the temporary file is
    // enough to leave the original intact.
    QCOMPARE(readFileOrMark(target), QByteArray("ORIGINAL"));
    QCOMPARE(readFileOrMark(picked), QByteArray("PICKED"));
    QCOMPARE(entries(m_desktop), QStringList());
}

void TestFileExchangeJobs::chunkIndexMustBeAWholeNumber_data()
{
    // A QVariant column, because the page can send any kind of value where a number is expected.
    QTest::addColumn<QVariant>("index");
    QTest::addColumn<QByteArray>("chunk");

    const QByteArray file("0123456789");
    QTest::newRow("0") << QVariant(0) << file.mid(0, 4);
    QTest::newRow("2") << QVariant(2) << file.mid(8);
    // JavaScript has one number type, so a whole number may arrive as a double; it counts as the
    // index 1.
    QTest::newRow("1.0") << QVariant(1.0) << file.mid(4, 4);
    QTest::newRow("-1") << QVariant(-1) << QByteArray();
    // Far outside the range of an int. The range has to be tested on the double itself, since
    // converting such a value first has no defined result in C++.
    QTest::newRow("1e20") << QVariant(1e20) << QByteArray();
    QTest::newRow("-1e20") << QVariant(-1e20) << QByteArray();
    // One more than the largest int; wrapped, it would turn negative.
    QTest::newRow("2^31") << QVariant(2147483648.0) << QByteArray();
    QTest::newRow("1.5") << QVariant(1.5) << QByteArray();
    // Cut to a whole number this would be 0 and return the first chunk, which is why fractions are
    // refused before any conversion.
    QTest::newRow("-0.5") << QVariant(-0.5) << QByteArray();
    // Like text or an empty object, null would become 0 in a lenient conversion, and the page
    // would get the first chunk instead of an empty answer.
    QTest::newRow("null") << QVariant::fromValue(nullptr) << QByteArray();
    QTest::newRow("text") << QVariant(QStringLiteral("abc")) << QByteArray();
    QTest::newRow("digits as text") << QVariant(QStringLiteral("1")) << QByteArray();
    QTest::newRow("empty object") << QVariant(QVariantMap()) << QByteArray();
    QTest::newRow("empty array") << QVariant(QVariantList()) << QByteArray();
    // A conversion would make this 1, and the second chunk would come back.
    QTest::newRow("true") << QVariant(true) << QByteArray();
}

void TestFileExchangeJobs::chunkIndexMustBeAWholeNumber()
{
    QFETCH(QVariant, index);
    QFETCH(QByteArray, chunk);
    const QString path = m_work + QStringLiteral("/ten.txt");
    QVERIFY(writeFile(path, "0123456789"));
    const QString id = pickedId(m_ui.caller(), path);
    const QVariant result = m_ui.caller().call(QStringLiteral("propReadChunk"), {id, index, 4});
    // A refused index still gets an answer, an empty string. An invalid result would mean that the
    // call itself had failed.
    QVERIFY(result.isValid());
    QCOMPARE(result.toString(), b64(chunk));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {id}));
}

void TestFileExchangeJobs::longNamesShortenOnlyTheTemporaryFile_data()
{
    QTest::addColumn<QString>("name");
    // "." + name + ".vavo-" + 16 hex digits: 23 bytes around the name, 255 in all.
    QTest::newRow("232 bytes: fits") << QString(228, QLatin1Char('n')) + QStringLiteral(".txt");
    // One byte too many: 1 + 233 + 22 = 256.
    QTest::newRow("233 bytes") << QString(229, QLatin1Char('n')) + QStringLiteral(".txt");
    QTest::newRow("255 bytes") << QString(251, QLatin1Char('n')) + QStringLiteral(".txt");
    // These characters take three bytes each in UTF-8. The 232 bytes left for the name hold 77 of
    // them, 231 bytes, which makes a temporary name of 254.
    QTest::newRow("85 Chinese characters, 255 bytes") << QString(83, QChar(0x6807)) + QStringLiteral("书.d");
    // 60 + 47 four-byte characters + 4: the cut must not split a surrogate pair.
    QTest::newRow("characters outside the BMP")
        << QString(60, QLatin1Char('x')) + QStringLiteral("\U0001F4C4").repeated(47) + QStringLiteral(".txt");
}

// The final name is allowed up to 255 bytes, but the temporary one adds a dot and a suffix to it.
// Only the temporary name may be shortened; the finished file carries the full one.
void TestFileExchangeJobs::longNamesShortenOnlyTheTemporaryFile()
{
    QFETCH(QString, name);
    QVERIFY(name.toUtf8().size() <= 255);
    const QString picked = m_work + QStringLiteral("/picked.txt");
    QVERIFY(writeFile(picked, "PICKED"));
    const QString openId = pickedId(m_ui.caller(), picked);
    const QString saveId = beginSave(openId, name);
    QVERIFY2(kJobId.match(saveId).hasMatch(), qPrintable(saveId));

    // With the picked file taken out, the one entry left must be the temporary file, found without
    // assuming how its name was cut.
    QStringList temps = entries(m_work);
    temps.removeAll(QStringLiteral("picked.txt"));
    QCOMPARE(temps.size(), 1);
    const QString temp = temps.first();
    const QString suffix = QStringLiteral(".vavo-") + saveId;
    QVERIFY(temp.startsWith(QLatin1Char('.')) && temp.endsWith(suffix));
    QVERIFY(temp.toUtf8().size() <= 255);
    // What remains between the dot and the suffix is the kept part of the name. The suffix is
    // plain ASCII, so its length in characters is also its length in bytes. A character takes four
    // bytes at most, so a cut between characters wastes no more than three of the 255.
    const QString kept = temp.mid(1, temp.size() - 1 - suffix.size());
    QVERIFY(name.startsWith(kept));
    // Cut only where the whole would not fit, and then as little as possible.
    if (1 + name.toUtf8().size() + suffix.size() <= 255)
        QCOMPARE(kept, name);
    else
        QVERIFY(temp.toUtf8().size() > 255 - 4);

    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("LONG")}).toBool());
    const QString target = m_work + QLatin1Char('/') + name;
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
    QCOMPARE(readFileOrMark(target), QByteArray("LONG"));
    QCOMPARE(entries(m_work), sorted({QStringLiteral("picked.txt"), name}));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
}

// Assumes that no other job is open in the shared bridge: the picked file and the 63 saves of the
// loop make exactly 64.
void TestFileExchangeJobs::openJobsAreLimited()
{
    const QString picked = m_work + QStringLiteral("/picked.txt");
    QVERIFY(writeFile(picked, "PICKED"));
    const QString openId = pickedId(m_ui.caller(), picked);
    QStringList saves;
    for (int i = 1; i < 64; ++i) {
        saves << beginSave(openId, QStringLiteral("s%1.txt").arg(i));
        QVERIFY2(kJobId.match(saves.constLast()).hasMatch(), qPrintable(QString::number(i)));
    }
    const QStringList logAtTheLimit = logMessages();

    // The 65th job of any kind is refused, with one line for the whole run of refusals.
    QCOMPARE(beginSave(openId, QStringLiteral("more.txt")), QString());
    QCOMPARE(m_ui.caller().call(QStringLiteral("propBeginSaveToDesktop"), {QStringLiteral("d.txt")}).toString(),
             QString());
    // Set up by hand, as pick() would warn about the dialog that is expected not to appear.
    auto *answer = new FileDialogAnswer(picked, this);
    QCOMPARE(m_ui.caller().call(QStringLiteral("propPickOpen")).toString(), QString());
    QVERIFY(!answer->answered()); // refused before any dialog
    delete answer;
    // Three refusals of different kinds, one line in the log.
    QCOMPARE(logMessages(), logAtTheLimit + QStringList{QStringLiteral("[prop] begin refused: 64 jobs open")});

    // A job that ends makes room again; the earlier jobs are untouched.
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {saves.takeFirst()}));
    const QString again = beginSave(openId, QStringLiteral("again.txt"));
    QVERIFY(kJobId.match(again).hasMatch());
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {again, b64("AGAIN")}).toBool());
    // Finishing frees a place just as cleaning up does.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {again}).toString(),
             m_work + QStringLiteral("/again.txt"));
    for (const QString &id : saves)
        QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {id}));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
    // The unfinished saves leave no temporary files behind once they are cleaned up.
    QCOMPARE(entries(m_work), sorted({QStringLiteral("again.txt"), QStringLiteral("picked.txt")}));
}

// Runs with the default timings instead of kPickAtOnce, since the time after a closed dialog is
// part of what is tested.
void TestFileExchangeJobs::oneFileDialogAtATime()
{
    const QString picked = m_work + QStringLiteral("/picked.txt");
    QVERIFY(writeFile(picked, "PICKED"));

    // The product's window for picks held back by the dialog, in a bridge of its own
    // for this case (no dialog of an earlier case has just closed in it).
    m_ui.close();
    QVERIFY(m_ui.open());
    // Also runs when a check below fails; the cases after this one need the bridge with the short
    // timings.
    const auto restore = qScopeGuard([&] {
        m_ui.close();
        QVERIFY(m_ui.open(kPickAtOnce));
    });
    // Three picks at once: one dialog, answered by the user; the two asked while it
    // was open get an empty answer at once, without a dialog of their own.
    auto *answer = new FileDialogAnswer(picked, this);
    // In the direct caller the second and third calls start once the first has returned and the
    // dialog has closed. They are refused all the same, because the event loop has not turned
    // since and they count as asked while it was open.
    const QVariantList results = m_ui.caller().callBurst(QStringLiteral("propPickOpen"), 3);
    QVERIFY(answer->answered());
    delete answer;
    QCOMPARE(results.size(), 3);
    QVERIFY2(results[0].toString().endsWith(QStringLiteral("|picked.txt|6")), qPrintable(results[0].toString()));
    QCOMPARE(results[1].toString(), QString());
    QCOMPARE(results[2].toString(), QString());
    QVERIFY(!QApplication::activeModalWidget());
    const QString refused = QStringLiteral("[prop] pick refused: a file dialog is already open");
    // Each refused pick is logged, unlike the run of refusals at the job limit, which gets one
    // line.
    QCOMPARE(logMessages(), QStringList({QStringLiteral("[prop] pick %1 (6 B)").arg(picked), refused, refused}));

    // A pick asked later shows a dialog again.
    QTest::qWait(FileExchangeJobs::kQueuedPickMs);
    const QString next = pickedId(m_ui.caller(), picked);
    QVERIFY(kJobId.match(next).hasMatch());
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {results[0].toString().section(QLatin1Char('|'), 0, 0)}));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {next}));
}

// A chunk that could not be written leaves a gap, so the save may never replace the target, not
// even when space becomes free later. The old file has to survive untouched.
void TestFileExchangeJobs::fullDiskSaveRefusesToFinish()
{
    // A file system of 4 MiB holding the target (1 MiB); the save sends 8 MiB.
    const QString disk = m_work + QStringLiteral("/small-disk");
    QVERIFY(QDir().mkpath(disk));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=4m"), QStringLiteral("tmpfs"), disk})
        != 0)
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    // Undone before cleanup() removes the home, since a mounted folder cannot be deleted.
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {disk}); });
    const QString target = disk + QStringLiteral("/target.bin");
    const QByteArray old(1 << 20, 'O');
    QVERIFY(writeFile(target, old));
    // The target is itself the picked file, which puts the save on the small disk.
    const QString openId = pickedId(m_ui.caller(), target);
    const QString saveId = beginSave(openId, QStringLiteral("target.bin"));
    QVERIFY(kJobId.match(saveId).hasMatch());

    int failed = 0;
    // One MiB once decoded. The disk has less than 3 MiB free beside the target, so some of the
    // eight chunks must fail.
    const QString chunk = b64(QByteArray(1 << 20, 'N'));
    for (int i = 0; i < 8; ++i)
        failed += m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, chunk}).toBool() ? 0 : 1;
    // Which chunk fails first is left open; without any failure the rest of the case would prove
    // nothing.
    QVERIFY2(failed > 0, "the small disk did not fill up");

    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), QString());
    QCOMPARE(logMessages().constLast(), QStringLiteral("[prop] save incomplete, not finished: ") + target);
    QVERIFY(readFileOrMark(target) == old);
    // Retried, still refused: the file lacks a piece for good.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), QString());
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {saveId}));
    // Cleaning up removes the partial file, which gives its space back.
    QCOMPARE(entries(disk), QStringList{QStringLiteral("target.bin")});
    QVERIFY(readFileOrMark(target) == old);
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
}


void TestFileExchangeJobs::outsideNamesInTheLogAreCut()
{
    // The page chooses the name's length; the log keeps a bounded part of it.
    const QString picked = m_work + QStringLiteral("/picked.txt");
    QVERIFY(writeFile(picked, "PICKED"));
    const QString openId = pickedId(m_ui.caller(), picked);
    const QStringList before = logMessages();
    // Far longer than any file system allows, yet made of ordinary characters, so the name passes
    // the check at the start.
    const QString name = QString(3 * 1000 * 1000, QLatin1Char('n')) + QStringLiteral(".docx");
    const QString saveId = beginSave(openId, name);
    // The start succeeds because the temporary name is shortened to fit; the length comes to light
    // only in the rename.
    QVERIFY2(kJobId.match(saveId).hasMatch(), qPrintable(saveId));
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("new")}).toBool());
    // No file system takes a name of this length.
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), QString());

    const QStringList added = logMessages().mid(before.size());
    // One message for the whole save, though it has two paths in it.
    QCOMPARE(added.size(), 1);
    const QString &line = added.first();
    QVERIFY2(line.startsWith(QStringLiteral("[prop] save rename failed: ") + m_work + QStringLiteral("/.nnn")),
             qPrintable(line.left(200)));
    const QString target = m_work + QLatin1Char('/') + name;
    // A cut text ends in the number of characters left out: the full length minus
    // kLogTextMaxChars.
    QVERIFY2(line.endsWith(QStringLiteral(" -> ") + target.left(kLogTextMaxChars)
                           + QStringLiteral("…(+%1)").arg(target.size() - kLogTextMaxChars)),
             qPrintable(line.right(200)));
    // Room for two paths at their limit and about a hundred characters of message, in place of the
    // three million the page sent.
    QVERIFY2(line.size() < 2 * kLogTextMaxChars + 100, qPrintable(QString::number(line.size())));

    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {saveId}));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
    QCOMPARE(entries(m_work), QStringList{QStringLiteral("picked.txt")});
}


void TestFileExchangeJobs::saveKeepsTheTargetsPermissions_data()
{
    using P = QFileDevice;
    // Kept as an int because QFETCH needs a registered type; it is turned back into permissions
    // where it is used.
    QTest::addColumn<int>("mode"); // of the existing target; 0: there is none
    QTest::newRow("private") << int(P::ReadOwner | P::WriteOwner);
    QTest::newRow("group may read") << int(P::ReadOwner | P::WriteOwner | P::ReadGroup);
    QTest::newRow("executable") << int(P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadGroup | P::ExeGroup
                                       | P::ReadOther | P::ExeOther);
    // On Linux a rename asks for write access to the folder, not to the file, so a read-only
    // target can be replaced and has to be read-only again afterwards.
    QTest::newRow("read-only for all") << int(P::ReadOwner | P::ReadGroup | P::ReadOther);
    QTest::newRow("new file") << 0;
}

// The new content is in a file of its own, which would get default permissions. The save has to
// give it those of the target it replaces, or leave the defaults when there was no target.
void TestFileExchangeJobs::saveKeepsTheTargetsPermissions()
{
    QFETCH(int, mode);
    const QString picked = m_work + QStringLiteral("/picked.txt");
    QVERIFY(writeFile(picked, "PICKED"));
    const QString target = m_work + QStringLiteral("/标书.docx");
    // What a new file gets here: the mode a save gives a file that was not there.
    const QString probe = m_work + QStringLiteral("/probe");
    QVERIFY(writeFile(probe, "x"));
    // Measured instead of written down, because it depends on the umask of the process.
    const QFileDevice::Permissions fresh = QFile::permissions(probe);
    QVERIFY(QFile::remove(probe));
    if (mode != 0) {
        QVERIFY(writeFile(target, "OLD"));
        QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(mode)));
    }

#ifdef Q_OS_WIN
    // Windows keeps one bit of these, read-only (Qt shows it as the missing write bits).
    const bool readOnly = mode != 0 && !(mode & QFileDevice::WriteOwner);
    if (mode != 0 && !readOnly) {
        // Write access is given back before the skip, so that the home can be removed.
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QSKIP("Windows stores no owner, group and other modes: the attributes a replacement carries over are "
              "tested in tst_filereplace_win");
    }
#endif

    const QString openId = pickedId(m_ui.caller(), picked);
    const QString saveId = beginSave(openId, QStringLiteral("标书.docx"));
    QVERIFY2(kJobId.match(saveId).hasMatch(), qPrintable(saveId));
    QVERIFY(m_ui.caller().call(QStringLiteral("propAppendSave"), {saveId, b64("NEW")}).toBool());
#ifdef Q_OS_WIN
    // Only the row without write bits gets here with an existing target; the new file takes the
    // common path below.
    if (readOnly) {
        // A read-only file is protected from being written there: the save is refused and
        // the file stays as it was.
        QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), QString());
        QCOMPARE(logMessages().constLast(), QStringLiteral("[prop] target busy, save aborted: ") + target);
        QCOMPARE(readFileOrMark(target), QByteArray("OLD"));
        QVERIFY(!(QFile::permissions(target) & QFileDevice::WriteOwner));
        QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {saveId}));
        // The read-only attribute would keep Windows from deleting the file with the home.
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
        QCOMPARE(entries(m_work), sorted({QStringLiteral("picked.txt"), QStringLiteral("标书.docx")}));
        return;
    }
#endif
    QCOMPARE(m_ui.caller().call(QStringLiteral("propFinishSave"), {saveId}).toString(), target);
    QCOMPARE(readFileOrMark(target), QByteArray("NEW"));
    const QFileDevice::Permissions expected = mode != 0 ? QFileDevice::Permissions(mode) : fresh;
    // Qt reports the owner's bits twice ("user" and "owner"); compare what the system stores.
    const QFileDevice::Permissions stored = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                            | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                            | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                            | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // The mask drops the doubled "user" bits from both sides, so that only the nine stored mode
    // bits decide.
    QCOMPARE(QFile::permissions(target) & stored, expected & stored);
    // Ends the read-only row with an ordinary writable file again.
    QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(m_ui.caller().callVoid(QStringLiteral("propCleanup"), {openId}));
}

QTEST_MAIN(TestFileExchangeJobs)
#include "tst_fileexchangejobs.moc"
