// The failure report's texts, one per code: what the journal's "reason=" and the state
// file show, and what the page's tests and the installed base have always seen.
#include "update/UpdateError.h"

#include <QTest>

// Each row pairs a code and a detail with the complete expected text, so a change in wording,
// spacing or a full-width bracket fails the row of that code.
class TestUpdateError : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void text_data()
    {
        QTest::addColumn<UpdateError>("code");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("text");
        // For codes whose text is fixed and takes nothing from the detail.
        const QString none;
        QTest::newRow("success") << UpdateError::None << none << "";
        // A leftover detail must not turn a success into a visible failure text.
        QTest::newRow("success ignores a detail") << UpdateError::None << "x" << "";
        QTest::newRow("silent time-out") << UpdateError::SilentTimeout << none << "静默更新超时";
        // The detail follows a fixed prefix that ends in a full-width colon, here without a space
        // after it.
        QTest::newRow("scan") << UpdateError::ScanFailed << "非法文件路径: ../x"
                              << "准备更新失败：非法文件路径: ../x";
        // updateTransferDetail() packs two parts into the one detail. The reason ends up in
        // full-width brackets and the file after a colon: "Connection refused" and "lib/x.dll"
        // give 下载失败（Connection refused）: lib/x.dll.
        QTest::newRow("file download")
            << UpdateError::FileDownloadFailed << updateTransferDetail(QStringLiteral("Connection refused"),
                                                                       QStringLiteral("lib/x.dll"))
            << "下载失败（Connection refused）: lib/x.dll";
        QTest::newRow("file digest") << UpdateError::FileDigestMismatch << "lib/x.dll" << "文件校验失败: lib/x.dll";
        QTest::newRow("old copy stays") << UpdateError::FileNotReplaced << "a b/标.txt" << "无法写入文件: a b/标.txt";
        QTest::newRow("file write") << UpdateError::FileNotWritten << "lib/x.dll" << "写入失败: lib/x.dll";
        QTest::newRow("package file") << UpdateError::PackageFileNotCreated << none
                                      << "无法创建下载临时文件（磁盘已满或无权限）";
        // With no file passed, the colon and the name are left out as well, and the text ends at
        // the bracket.
        QTest::newRow("package download")
            << UpdateError::PackageDownloadFailed << updateTransferDetail(QStringLiteral("Operation canceled"))
            << "下载失败（Operation canceled）";
        QTest::newRow("package read back") << UpdateError::PackageNotReadable << none << "下载文件读取失败";
        QTest::newRow("package digest") << UpdateError::PackageDigestMismatch << none << "更新包校验失败，已取消安装";
        QTest::newRow("unpacking") << UpdateError::PackageNotUnpacked << none << "更新包解压失败";
        QTest::newRow("no program at the top") << UpdateError::PackageIncomplete << none << "更新包内容不完整";
        QTest::newRow("list file") << UpdateError::ListNotWritten << none << "无法写入更新清单";
        QTest::newRow("updater copy") << UpdateError::UpdaterNotCopied << none << "无法启动更新程序";
        QTest::newRow("updater start") << UpdateError::UpdaterNotStarted << none
                                       << "无法启动更新程序（可能被杀毒软件拦截）";
        // The detail is the whole text here, without a prefix; the same holds for ArchiveUnsafe
        // below.
        QTest::newRow("archive program") << UpdateError::ArchiveProgramFailed << "Process crashed"
                                         << "Process crashed";
        // Unlike its two neighbours this code has a text of its own. hungProgram() in
        // tst_packageextraction.cpp expects the same words from the job.
        QTest::newRow("archive time limit") << UpdateError::ArchiveTimedOut << none << "Process operation timed out";
        QTest::newRow("archive entry") << UpdateError::ArchiveUnsafe << "unsafe archive entry: ../escape.txt"
                                       << "unsafe archive entry: ../escape.txt";
    }
    void text()
    {
        QFETCH(UpdateError, code);
        QFETCH(QString, detail);
        QFETCH(QString, text);
        QCOMPARE(updateFailureText(code, detail), text);
    }
};

QTEST_GUILESS_MAIN(TestUpdateError)
#include "tst_updateerror.moc"
