// Layout jobs through the bridge: creation and the file name rule, the upload,
// removal, the start-up sweep, and reading the results back.

#include "bridge/ShellBridge.h"
#include "layout/LayoutJobs.h"
#include "tests/layout/LayoutSession.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <memory>

using namespace LayoutTestSupport;

// Runs layout jobs through the bridge's calls and checks both sides of each: what the page gets
// back, and what lies in the prep root and the log. A job goes from begin, which gives its id,
// through append to start, ends in a finished event, is then read back as page map, engine name
// and document chunks, and goes with prepCleanup. The tests share one session pointer, filled
// before each test and emptied after it. Many compare whole folder listings or the whole log, so
// they need a session that starts with no jobs and no log lines.
class TestLayoutJobs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        setOrvexAppNames();
    }
    // Opening a session changes the environment (the search path among it), so it is put back
    // once, after the last test.
    void cleanupTestCase() { restoreEnvironment(); }
    // Qt Test calls this before each data row too, so no row sees the jobs of another. When it
    // fails, the test function is not run, and so does not use an empty m_session.
    void init() { QVERIFY(LayoutSession::open(m_session)); }
    // Runs after a failed test as well, so a check that returns early still ends its session here.
    void cleanup() { m_session.reset(); }

    void beginKeepsOnlyTheLastComponent_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain name") << QStringLiteral("报价.docx") << QStringLiteral("报价.docx");
        // Backslashes count as separators although the host system may allow them in a name: what
        // follows the last one is kept, and the name itself may be Chinese.
        QTest::newRow("Windows path, Chinese name")
            << QStringLiteral("C:\\Users\\张三\\Desktop\\投标文件（终稿）.docx") << QStringLiteral("投标文件（终稿）.docx");
        QTest::newRow("forward slashes") << QStringLiteral("/home/user/a b.doc") << QStringLiteral("a b.doc");
        QTest::newRow("leading .. components") << QStringLiteral("..\\..\\..\\evil.docx") << QStringLiteral("evil.docx");
        // The last separator of either kind decides: here it is the slash before z.wps, so the ..
        // parts ahead of it have no effect on the place of the file.
        QTest::newRow("mixed separators and ..")
            << QStringLiteral("../x\\..//..\\y/z.wps") << QStringLiteral("z.wps");
    }
    void beginKeepsOnlyTheLastComponent()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, stored);
        const QString id = m_session->begin(fileName);
        // The id becomes the name of the job's folder, so sixteen lower-case hex digits also mean
        // that it holds no separator or dot.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(id).hasMatch(), qPrintable(id));

        // The prep root holds the job folder and nothing else; the folder holds the document.
        QCOMPARE(QDir(LayoutJobs::prepRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{id});
        QCOMPARE(QDir(LayoutSession::jobDir(id)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{stored});
        QVERIFY(m_session->append(id, "PK\x03\x04"));
        // Reading the bytes back under the stored name shows that append writes to the file begin
        // made, not to a path built anew from the page's name.
        QCOMPARE(readFile(LayoutSession::jobDir(id) + QLatin1Char('/') + stored), QByteArray("PK\x03\x04"));
        // The log keeps the name as the page sent it, path included, while the disk has only the
        // last part. Both values go into one arg call, so a % in the name could not be taken for a
        // placeholder.
        QVERIFY(prepLogMessages().contains(QStringLiteral("[prep] begin id=%1 file=%2").arg(id, fileName)));
    }

    void beginRejectsNamesWithoutAFilePart_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("empty") << QString();
        QTest::newRow("ends with a slash") << QStringLiteral("docs/");
        // Cutting at the last separator leaves an empty name here. In the rows below it leaves ..
        // or a single dot, which would mean a folder and not a file.
        QTest::newRow("ends with a backslash") << QStringLiteral("C:\\投标\\");
        QTest::newRow("dot-dot alone") << QStringLiteral("..");
        QTest::newRow("ends with dot-dot") << QStringLiteral("C:\\docs\\..");
        QTest::newRow("ends with a dot") << QStringLiteral("docs/.");
        // A C string ends at NUL, so the system would see this name as just "a".
        QTest::newRow("NUL inside") << QStringLiteral("a") + QChar(0) + QStringLiteral("b.docx");
        // begin writes the name into its log line, which a line break would split in two.
        QTest::newRow("line break inside") << QStringLiteral("a\nb.docx");
    }
    void beginRejectsNamesWithoutAFilePart()
    {
        QFETCH(QString, fileName);
        // A null and an empty QString compare equal, so the page can test for failure by emptiness
        // alone.
        QCOMPARE(m_session->begin(fileName), QString());
        // The comparison is with the whole log: one line, which does not repeat the bad name.
        QCOMPARE(prepLogMessages(), QStringList{QStringLiteral("[prep] begin rejected: bad fileName")});
        // The name is checked before anything is made on disk, so even the prep root does not
        // appear.
        QVERIFY(!QFileInfo::exists(LayoutJobs::prepRoot()));
    }

    void beginFailsWhenTheDocumentCannotBeCreated_data()
    {
        QTest::addColumn<bool>("rootIsAFile");
        QTest::addColumn<QString>("fileName");
        // No job folder can be made below a plain file, so this fails one step earlier than the
        // next row.
        QTest::newRow("prep root taken by a file") << true << QStringLiteral("a.docx");
        // 305 characters pass the name rule but exceed the 255 bytes that common file systems
        // allow for one name. The job folder can be made and the document in it cannot, so there
        // is a folder to take away again.
        QTest::newRow("name too long") << false << QString(300, QLatin1Char('n')) + QStringLiteral(".docx");
    }
    void beginFailsWhenTheDocumentCannotBeCreated()
    {
        QFETCH(bool, rootIsAFile);
        QFETCH(QString, fileName);
        if (rootIsAFile)
            QVERIFY(writeFile(LayoutJobs::prepRoot(), "not a folder"));
        QCOMPARE(m_session->begin(fileName), QString());
        const QStringList log = prepLogMessages();
        QCOMPARE(log.size(), 1);
        // begin returned no id, so the log is the only place to learn it. The sixteen hex digits
        // between two slashes separate the prep root (first capture) from the file name (third).
        const QRegularExpression failed(QStringLiteral("^\\[prep\\] begin failed: (.*)/([0-9a-f]{16})/(.*)$"));
        const QRegularExpressionMatch match = failed.match(log.first());
        QVERIFY2(match.hasMatch(), qPrintable(log.first()));
        QCOMPARE(match.captured(1), LayoutJobs::prepRoot());
        QCOMPARE(match.captured(3), fileName);
        // Nothing of the failed job is left behind.
        if (!rootIsAFile)
            QCOMPARE(QDir(LayoutJobs::prepRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
    }

    void openJobsAreLimited()
    {
        QStringList ids;
        // No job is started here: one that is still uploading already counts against the limit.
        for (int i = 0; i < LayoutJobs::kMaxJobs; ++i) {
            ids << m_session->begin(QStringLiteral("d%1.docx").arg(i));
            QVERIFY2(!ids.constLast().isEmpty(), qPrintable(QString::number(i)));
        }
        // Taken with the limit reached but not yet passed, so that the comparison below shows just
        // what the refusals add.
        const QStringList logAtTheLimit = prepLogMessages();
        QCOMPARE(m_session->begin(QStringLiteral("more.docx")), QString());
        QCOMPARE(m_session->begin(QStringLiteral("more.docx")), QString());
        // Two refused calls add one line: the refusal is not logged again while the limit holds.
        // The 64 is written out here, whereas the loop counts to kMaxJobs, so the two have to
        // agree.
        QCOMPARE(prepLogMessages(), logAtTheLimit + QStringList{QStringLiteral("[prep] begin refused: 64 jobs open")});
        // The refused calls left no folders behind.
        QCOMPARE(QDir(LayoutJobs::prepRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), LayoutJobs::kMaxJobs);

        // A job removed makes room again.
        m_session->client().call(QStringLiteral("prepCleanup"), {ids.takeFirst()});
        const QString again = m_session->begin(QStringLiteral("again.docx"));
        QVERIFY(!again.isEmpty());
        // The append shows that the new job can be used, not only that an id came back.
        QVERIFY(m_session->append(again, "AGAIN"));
    }

    void fullDiskUploadIsRefused()
    {
        // The prep root on a file system of 1 MiB; the page sends 4 chunks of 512 KiB.
        QVERIFY(QDir().mkpath(LayoutJobs::prepRoot()));
        // A command that cannot be started gives a negative result, so a missing mount program
        // leads to the skip as well.
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                        QStringLiteral("-o"), QStringLiteral("size=1m"),
                                                        QStringLiteral("tmpfs"), LayoutJobs::prepRoot()})
            != 0)
            QSKIP("a small tmpfs cannot be mounted here (needs root)");
        // A failed QVERIFY returns from the function, and the guard still unmounts then. Without
        // it the small file system would stay over the prep root for the later tests.
        const auto unmount = qScopeGuard([] { QProcess::execute(QStringLiteral("umount"), {LayoutJobs::prepRoot()}); });

        const QString id = m_session->begin(QStringLiteral("ok.docx"));
        QVERIFY(!id.isEmpty());
        QList<bool> appended;
        // 4 chunks of 512 KiB make 2 MiB, twice what the disk holds. Which chunk fails first
        // depends on what the file system itself uses, so the test asks only that the first
        // succeeds and some later one does not.
        for (int i = 0; i < 4; ++i)
            appended << m_session->append(id, QByteArray(512 * 1024, 'D'));
        QVERIFY2(appended.contains(false), "the small disk did not fill up");
        QCOMPARE(appended.first(), true);
        QStringList log = prepLogMessages();
        // One line, although the loop goes on sending chunks after the first failure.
        QCOMPARE(log.filter(QStringLiteral("[prep] %1 append failed: ").arg(id)).size(), 1);

        // The script never sees the incomplete document.
        QCOMPARE(m_session->start(id), false);
        // A false from start does not stand in for the finished event: the page still gets exactly
        // one, with the error text, and can wait for it as for any other job.
        QVERIFY(m_session->client().waitFinished(id));
        QCOMPARE(m_session->client().finishedEvents(id),
                 (QList<QVariantList>{{QStringLiteral("finished"), id, false, QStringLiteral("排版失败")}}));
        log = prepLogMessages();
        QVERIFY(log.contains(QStringLiteral("[prep] %1 rejected: upload incomplete").arg(id)));
        // invocation.txt serves as the trace of a script run, so its absence shows that the job
        // was turned down before the script.
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(id) + QStringLiteral("/invocation.txt")));
        m_session->client().call(QStringLiteral("prepCleanup"), {id});
        // This must come before the guard unmounts: the folder underneath the mount is empty
        // anyway and would hide a job folder left behind.
        QCOMPARE(QDir(LayoutJobs::prepRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void docxChunkIndexMustBeAWholeNumber_data()
    {
        QTest::addColumn<QVariant>("index");
        QTest::addColumn<QByteArray>("bytes");
        // With chunks of 4 the document 0123456789 splits into 0123, 4567 and 89, so index 1 gives
        // 4567.
        QTest::newRow("1") << QVariant(1) << QByteArray("4567");
        // JavaScript has one number type, so a whole number may arrive as a double and has to work
        // like the integer.
        QTest::newRow("2.0") << QVariant(2.0) << QByteArray("89");
        // A whole number, but beyond even 64 bits (about 9.2e18), where converting a double to an
        // integer is undefined in C++. The range has to be checked before the conversion.
        QTest::newRow("1e20") << QVariant(1e20) << QByteArray();
        QTest::newRow("-1e20") << QVariant(-1e20) << QByteArray();
        // Cut to an integer this would be 0 and return 0123. The same goes for the rows below,
        // since a failed QVariant conversion yields 0, so an empty answer shows that nothing fell
        // back to the first chunk.
        QTest::newRow("0.5") << QVariant(0.5) << QByteArray();
        QTest::newRow("null") << QVariant::fromValue(nullptr) << QByteArray();
        QTest::newRow("text") << QVariant(QStringLiteral("abc")) << QByteArray();
        QTest::newRow("empty object") << QVariant(QVariantMap()) << QByteArray();
    }
    void docxChunkIndexMustBeAWholeNumber()
    {
        QFETCH(QVariant, index);
        QFETCH(QByteArray, bytes);
        const QString id = m_session->run(QStringLiteral("ok.docx"), "0123456789");
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->client().call(QStringLiteral("prepDocxChunk"), {id, index, 4}).toString(),
                 QString::fromLatin1(bytes.toBase64()));
    }

    void twoJobsAreIndependent()
    {
        const QString first = m_session->begin(QStringLiteral("a.docx"));
        // The same file name on purpose: only the id keeps the two documents apart.
        const QString second = m_session->begin(QStringLiteral("a.docx"));
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QVERIFY(first != second);
        QVERIFY(m_session->append(first, "first"));
        QVERIFY(m_session->append(second, "second"));
        // Back to the first job after writing to the second, so an append that kept one shared
        // file or position would be noticed.
        QVERIFY(m_session->append(first, "+more"));
        QCOMPARE(readFile(LayoutSession::jobDir(first) + QStringLiteral("/a.docx")), QByteArray("first+more"));
        QCOMPARE(readFile(LayoutSession::jobDir(second) + QStringLiteral("/a.docx")), QByteArray("second"));
    }

    void appendDecodesLeniently_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("chunks in order")
            << QStringList{QString::fromLatin1(QByteArray("投标").toBase64()),
                           QString::fromLatin1(QByteArray("文件").toBase64())}
            << QByteArray("投标文件");
        // Without the stray characters the texts are QUJD, REVG and R0hJ, which decode to ABC, DEF
        // and GHI.
        QTest::newRow("line breaks and stray characters skipped")
            << QStringList{QStringLiteral("QUJD\r\nREVG"), QStringLiteral("!R0 hJ*")} << QByteArray("ABCDEFGHI");
        // Each chunk is decoded by itself. QQ gives A and its spare bits are dropped; carried on
        // into the next chunk, QQQg would decode to A followed by the bytes 04 and 20 instead of
        // AB.
        QTest::newRow("missing padding") << QStringList{QStringLiteral("QQ"), QStringLiteral("Qg==")}
                                         << QByteArray("AB");
        QTest::newRow("empty chunk") << QStringList{QString(), QStringLiteral("QUJD")} << QByteArray("ABC");
        // Nothing to decode is not an error: append still returns true and the document stays
        // empty.
        QTest::newRow("nothing in the alphabet") << QStringList{QStringLiteral("!!!")} << QByteArray();
        QTest::newRow("characters beyond Latin-1 skipped")
            << QStringList{QStringLiteral("QU中JD"), QStringLiteral("RE€VG")} << QByteArray("ABCDEF");

        // Random documents with stray characters anywhere, padding in the middle
        // included: the same bytes as Qt's own lenient decoder gives, chunk by chunk.
        QRandomGenerator random(20240601);
        // Holds - and _, which belong to the URL-safe alphabet and are to be skipped here, and
        // characters both inside and beyond Latin-1.
        const QString stray = QStringLiteral("=\r\n !*-_.中é");
        QStringList chunks;
        QByteArray document;
        for (int c = 0; c < 12; ++c) {
            QByteArray bytes(int(random.bounded(6000)), Qt::Uninitialized);
            for (char &b : bytes)
                b = char(random.bounded(256));
            QString text = QString::fromLatin1(bytes.toBase64());
            // Between 0 and 19 insertions. The + 1 lets a character land after the last one as
            // well.
            for (int k = int(random.bounded(20)); k > 0; --k)
                text.insert(qsizetype(random.bounded(int(text.size()) + 1)), stray.at(random.bounded(int(stray.size()))));
            chunks << text;
            // Decoded per chunk, because padding and spare bits end with their chunk. toLatin1
            // turns 中 into a question mark, which is outside the alphabet and so skipped too.
            document += QByteArray::fromBase64(text.toLatin1());
        }
        QTest::newRow("random, with stray characters") << chunks << document;
    }
    void appendDecodesLeniently()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QByteArray, document);
        const QString id = m_session->begin(QStringLiteral("doc.docx"));
        // Calls the bridge directly, since the session's append takes plain bytes and these texts
        // must arrive just as they are.
        for (const QString &chunk : chunks)
            QCOMPARE(m_session->client().call(QStringLiteral("prepAppend"), {id, chunk}).toBool(), true);
        QCOMPARE(readFile(LayoutSession::jobDir(id) + QStringLiteral("/doc.docx")), document);
    }

    void appendRefusedWithoutAnUploadingJob()
    {
        QVERIFY(!m_session->append(QStringLiteral("0123456789abcdef"), "x"));
        // launch returns once the job is started, whereas run also waits for its end. So the
        // appends below meet a started job first and a finished one after the wait.
        const QString started = m_session->launch(QStringLiteral("ok.docx"), "before");
        QVERIFY(!started.isEmpty());
        QVERIFY(!m_session->append(started, "after"));
        QVERIFY(m_session->client().waitFinished(started));
        QVERIFY(!m_session->append(started, "after"));
        // The refused bytes did not reach the file either.
        QCOMPARE(readFile(LayoutSession::jobDir(started) + QStringLiteral("/ok.docx")), QByteArray("before"));
    }

    void cleanupDeletesTheJobOnce()
    {
        const QString kept = m_session->begin(QStringLiteral("kept.docx"));
        const QString gone = m_session->run(QStringLiteral("ok.docx"));
        QVERIFY(!kept.isEmpty() && !gone.isEmpty());
        // Asked before the removal, so that the empty answer below comes from the removal and not
        // from a job that had no engine.
        QCOMPARE(m_session->client().call(QStringLiteral("prepEngine"), {gone}).toString(), QStringLiteral("wps"));

        m_session->client().call(QStringLiteral("prepCleanup"), {gone});
        QVERIFY(!QFileInfo::exists(LayoutSession::jobDir(gone)));
        QCOMPARE(m_session->client().call(QStringLiteral("prepEngine"), {gone}).toString(), QString());
        QCOMPARE(m_session->client().call(QStringLiteral("prepTakePagemap"), {gone}).toString(), QString());
        QCOMPARE(m_session->client().call(QStringLiteral("prepDocxChunkCount"), {gone, 4}).toInt(), 0);

        // Again, and for an id never issued: nothing happens to the other job.
        m_session->client().call(QStringLiteral("prepCleanup"), {gone});
        m_session->client().call(QStringLiteral("prepCleanup"), {QStringLiteral("0123456789abcdef")});
        QVERIFY(m_session->append(kept, "still here"));
        QCOMPARE(readFile(LayoutSession::jobDir(kept) + QStringLiteral("/kept.docx")), QByteArray("still here"));
        // Neither removal sent a further finished event.
        QCOMPARE(m_session->client().finishedEvents(gone).size(), 1);
    }

    void sweepAtStartUp()
    {
        const QString root = LayoutJobs::prepRoot();
        // In seconds. The old entries are 2 days old and the young folder 1 hour; the sweep's
        // limit lies somewhere between, and the test does not fix it further.
        const qint64 day = 24 * 3600;
        QVERIFY(QDir().mkpath(root + QStringLiteral("/old/nested")));
        QVERIFY(writeFile(root + QStringLiteral("/old/nested/doc.docx"), "x"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/young")));
        QVERIFY(writeFile(root + QStringLiteral("/young/doc.docx"), "x"));
        QVERIFY(writeFile(root + QStringLiteral("/stray.txt"), "x"));
        // A link to an old folder elsewhere: neither it nor what it points to is touched.
        const QString elsewhere = QFileInfo(root).absolutePath() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(writeFile(elsewhere + QStringLiteral("/keep.docx"), "x"));
        QVERIFY(QFile::link(elsewhere, root + QStringLiteral("/link")));
        // The ages are set last, because making an entry in a folder renews that folder's
        // modification time. The document inside old stays new, so the age that counts is that of
        // the folder directly below the prep root.
        QVERIFY(setModifiedAgo(root + QStringLiteral("/old"), 2 * day));
        QVERIFY(setModifiedAgo(root + QStringLiteral("/young"), 3600));
        // Old enough to go, but a plain file: the sweep removes folders only.
        QVERIFY(setModifiedAgo(root + QStringLiteral("/stray.txt"), 2 * day));
        QVERIFY(setModifiedAgo(elsewhere, 2 * day));

        QWidget window;
        // The session from init was opened before these folders existed, so a new bridge is built
        // to sweep them. The sweep is done when the constructor returns, as the listing is
        // compared at once.
        ShellBridge bridge(&window);

        // QDir::System lists a link even when its target is gone, so a missing target could not
        // pass for a missing link. The names come sorted.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 (QStringList{QStringLiteral("link"), QStringLiteral("stray.txt"), QStringLiteral("young")}));
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/young/doc.docx")));
        QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("/keep.docx")));
    }

    void sweepWithoutPrepRootCreatesNothing()
    {
        QWidget window;
        ShellBridge bridge(&window);
        // The tests for rejected names rely on this: they take a missing prep root as proof that
        // begin made nothing.
        QVERIFY(!QFileInfo::exists(LayoutJobs::prepRoot()));
    }

    void resultsAfterSuccess_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("docx");
        // Each row uploads the same bytes, so the file name alone selects the engine and whether a
        // conversion takes place.
        QTest::newRow("docx pages itself") << QStringLiteral("ok.docx") << QStringLiteral("wps")
                                           << QStringLiteral("ok.docx");
        QTest::newRow("doc is converted") << QStringLiteral("convert.doc") << QStringLiteral("wps")
                                          << QStringLiteral("converted.docx");
        QTest::newRow("word engine") << QStringLiteral("word.docx") << QStringLiteral("word")
                                     << QStringLiteral("word.docx");
    }
    void resultsAfterSuccess()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, engine);
        QFETCH(QString, docx);
        // Large enough for several chunks, with every byte value.
        QByteArray content;
        // 7 shares no factor with 256, so each run of 256 bytes holds every value once.
        for (int i = 0; i < 300000; ++i)
            content.append(char(i * 7 % 256));
        const QString id = m_session->run(fileName, content);
        QVERIFY(!id.isEmpty());
        // value(0) gives an empty list when no event came, so the comparison fails instead of
        // reading past the end.
        QCOMPARE(m_session->client().finishedEvents(id).value(0), (QVariantList{QStringLiteral("finished"), id, true, QString()}));

        LayoutClient &client = m_session->client();
        const QString pagemap = client.call(QStringLiteral("prepTakePagemap"), {id}).toString();
        QCOMPARE(pagemap, QString::fromUtf8(readFile(LayoutSession::jobDir(id) + QStringLiteral("/pagemap.json"))));
        QCOMPARE(QJsonDocument::fromJson(pagemap.toUtf8()).object().value(QStringLiteral("totalPages")).toInt(), 3);
        // Despite its name the call leaves the page map in place: a second one gives the same
        // text.
        QCOMPARE(client.call(QStringLiteral("prepTakePagemap"), {id}).toString(), pagemap);
        QCOMPARE(client.call(QStringLiteral("prepEngine"), {id}).toString(), engine);

        const int chunkSize = 65536;
        const int count = client.call(QStringLiteral("prepDocxChunkCount"), {id, chunkSize}).toInt();
        // 300000 bytes are four full chunks (262144) and a last one of 37856.
        QCOMPARE(count, 5);
        QByteArray readBack;
        for (int i = 0; i < count; ++i)
            readBack += QByteArray::fromBase64(client.call(QStringLiteral("prepDocxChunk"), {id, i, chunkSize}).toString().toLatin1());
        // Each chunk is a base64 text of its own, padded because 65536 is not a multiple of 3, so
        // it is decoded before joining.
        QCOMPARE(readBack, content);
        QVERIFY(QFileInfo::exists(LayoutSession::jobDir(id) + QLatin1Char('/') + docx));
    }

    void docxChunkCount_data()
    {
        QTest::addColumn<int>("chunkSize");
        QTest::addColumn<int>("count");
        // The count rounds up: 10 bytes in chunks of 4 are 4 + 4 + 2, so 3.
        QTest::newRow("4 of 10 bytes") << 4 << 3;
        QTest::newRow("exact fit") << 5 << 2;
        QTest::newRow("one byte") << 1 << 10;
        QTest::newRow("larger than the file") << 11 << 1;
        // Sizes of zero and below give 0 chunks, and no division by zero.
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("negative") << -4 << 0;
    }
    void docxChunkCount()
    {
        QFETCH(int, chunkSize);
        QFETCH(int, count);
        const QString id = m_session->run(QStringLiteral("ok.docx"), "0123456789");
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->client().call(QStringLiteral("prepDocxChunkCount"), {id, chunkSize}).toInt(), count);
    }

    void docxChunk_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("chunkSize");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("first") << 0 << 4 << QByteArray("0123");
        // The chunk starts at 2 * 4 = 8, where 2 of the 10 bytes remain.
        QTest::newRow("last is short") << 2 << 4 << QByteArray("89");
        // Indexes run from 0 to count - 1, so 3 is the first one without data.
        QTest::newRow("at the count") << 3 << 4 << QByteArray();
        QTest::newRow("far beyond") << 1000000 << 4 << QByteArray();
        // Would mean an offset of -4, before the start of the file.
        QTest::newRow("negative index") << -1 << 4 << QByteArray();
        QTest::newRow("zero chunk size") << 0 << 0 << QByteArray();
        QTest::newRow("negative chunk size") << 0 << -1 << QByteArray();
        // The size is only an upper bound: the answer has the 10 bytes that exist.
        QTest::newRow("whole file in one") << 0 << 2000000000 << QByteArray("0123456789");
    }
    void docxChunk()
    {
        QFETCH(int, index);
        QFETCH(int, chunkSize);
        QFETCH(QByteArray, bytes);
        const QString id = m_session->run(QStringLiteral("ok.docx"), "0123456789");
        QVERIFY(!id.isEmpty());
        QCOMPARE(m_session->client().call(QStringLiteral("prepDocxChunk"), {id, index, chunkSize}).toString(),
                 QString::fromLatin1(bytes.toBase64()));
    }

    void emptyDocxHasNoChunks()
    {
        const QString id = m_session->run(QStringLiteral("ok.docx"), QByteArray());
        QVERIFY(!id.isEmpty());
        // A count of 0 means that a page looping over the chunks asks for none, and chunk 0 is
        // empty as well.
        QCOMPARE(m_session->client().call(QStringLiteral("prepDocxChunkCount"), {id, 4}).toInt(), 0);
        QCOMPARE(m_session->client().call(QStringLiteral("prepDocxChunk"), {id, 0, 4}).toString(), QString());
    }

    void queriesAreNeutralWithoutResults_data()
    {
        QTest::addColumn<bool>("issued");
        QTest::newRow("id never issued") << false;
        QTest::newRow("job still uploading") << true;
    }
    void queriesAreNeutralWithoutResults()
    {
        QFETCH(bool, issued);
        const QString id = issued ? m_session->begin(QStringLiteral("x.docx")) : QStringLiteral("0123456789abcdef");
        // One check for both rows: the append has to succeed for the uploading job and fail for
        // the unknown id.
        QVERIFY(m_session->append(id, "0123456789") == issued);
        LayoutClient &client = m_session->client();
        QCOMPARE(client.call(QStringLiteral("prepTakePagemap"), {id}).toString(), QString());
        QCOMPARE(client.call(QStringLiteral("prepEngine"), {id}).toString(), QString());
        QCOMPARE(client.call(QStringLiteral("prepDocxChunkCount"), {id, 4}).toInt(), 0);
        QCOMPARE(client.call(QStringLiteral("prepDocxChunk"), {id, 0, 4}).toString(), QString());
        QCOMPARE(client.call(QStringLiteral("prepStart"), {QStringLiteral("fedcba9876543210")}).toBool(), false);
        // Starting an unknown id gives false and no event, unlike the incomplete upload in
        // fullDiskUploadIsRefused, where a known job still reports its end.
        QVERIFY(client.events().isEmpty());
    }

    void engineKeptWhenThePagemapIsMissing()
    {
        // run returns the id of a job that failed too; only the finished event tells the outcome.
        // The 3 chunks of 4 bytes expected at the end mean that the default document has 9 to 12
        // bytes.
        const QString id = m_session->run(QStringLiteral("json-missing-file.docx"));
        QVERIFY(!id.isEmpty());
        // The fourth field of the event is the error text, empty for a job that succeeded.
        QCOMPARE(m_session->client().finishedEvents(id).value(0).value(3).toString(), QStringLiteral("排版结果无效"));
        QCOMPARE(m_session->client().call(QStringLiteral("prepEngine"), {id}).toString(), QStringLiteral("wps"));
        QCOMPARE(m_session->client().call(QStringLiteral("prepTakePagemap"), {id}).toString(), QString());
        // The .docx named in prep.json is still offered.
        QCOMPARE(m_session->client().call(QStringLiteral("prepDocxChunkCount"), {id, 4}).toInt(), 3);
    }

private:
    // Empty outside init and cleanup, so nothing in initTestCase or a _data function may use it.
    std::unique_ptr<LayoutSession> m_session;
};

QTEST_MAIN(TestLayoutJobs)
#include "tst_layoutjobs.moc"
