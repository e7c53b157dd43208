// The page's text for every way a layout job can end: the strings the page has
// always received, each pinned here, and every code a layout program prints
// reaching the page as it was printed.

#include "bridge/LayoutErrorTexts.h"
#include "layout/LayoutProtocol.h"
#include "layout/LayoutResult.h"

#include <QTest>

Q_DECLARE_METATYPE(LayoutError)

class TestLayoutErrorTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textOfEachEnd_data()
    {
        QTest::addColumn<LayoutError>("error");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("runner");
        QTest::addColumn<QString>("text");
        const QString none;
        QTest::newRow("success") << LayoutError::None << none << "PowerShell" << none;
        QTest::newRow("another job runs") << LayoutError::Busy << "job 0123456789abcdef still running" << none
                                          << "排版忙";
        QTest::newRow("program not written") << LayoutError::ProgramUnavailable << none << "PowerShell"
                                             << "脚本初始化失败";
        QTest::newRow("PowerShell does not start")
            << LayoutError::StartFailed << "execve: Permission denied" << "PowerShell"
            << "无法启动本地排版程序(PowerShell): execve: Permission denied";
        QTest::newRow("LibreOffice's Python does not start")
            << LayoutError::StartFailed << "execve: No such file or directory" << "LibreOffice"
            << "无法启动本地排版程序(LibreOffice): execve: No such file or directory";
        // Qt's text is quoted as it is, markers included.
        QTest::newRow("start failure quoting a marker")
            << LayoutError::StartFailed << "C:/%1/powershell.exe: %2" << "PowerShell"
            << "无法启动本地排版程序(PowerShell): C:/%1/powershell.exe: %2";
        QTest::newRow("time limit") << LayoutError::TimedOut << "no end within 900000 ms" << "PowerShell"
                                    << "排版超时";
        QTest::newRow("no prep.json") << LayoutError::ResultMissing << "no prep.json" << "PowerShell"
                                      << "排版结果缺失";
        QTest::newRow("prep.json unusable") << LayoutError::ResultInvalid << "page map missing: /x/pagemap.json"
                                            << "PowerShell" << "排版结果无效";
        QTest::newRow("failed, nothing known") << LayoutError::Failed << "exit code 1" << "PowerShell" << "排版失败";
        QTest::newRow("no engine") << LayoutError::NoEngine << "no-engine" << "PowerShell" << "no-engine";
        QTest::newRow("engine busy") << LayoutError::EngineBusy << "engine-busy" << "PowerShell" << "engine-busy";
        QTest::newRow("open failed") << LayoutError::OpenFailed << "open-failed" << "LibreOffice" << "open-failed";
        QTest::newRow("layout failed") << LayoutError::PrepFailed << "prep-failed" << "LibreOffice" << "prep-failed";
        QTest::newRow("document refused") << LayoutError::UnsafeDocument << "unsafe-document" << "LibreOffice"
                                          << "unsafe-document";
        QTest::newRow("office crashed") << LayoutError::EngineCrashed << "engine-crashed" << "LibreOffice"
                                        << "engine-crashed";
        QTest::newRow("office: no room on the disk")
            << LayoutError::OfficeNoSpace << "1024 bytes free under /tmp, 67108864 needed" << "LibreOffice"
            << "本地排版引擎无法启动:磁盘空间不足,请清理磁盘后重试";
        QTest::newRow("office: profile not writable") << LayoutError::OfficeProfileUnwritable
                                                      << "/tmp/zodarez_office/7" << "LibreOffice"
                                                      << "本地排版引擎无法启动:无法写入其配置文件夹";
        QTest::newRow("office: ended by itself") << LayoutError::OfficeEnded << "code 1" << "LibreOffice"
                                                 << "本地排版引擎启动后意外退出";
        QTest::newRow("a code of a newer program") << LayoutError::OtherReported << "disk-full" << "PowerShell"
                                                   << "disk-full";
    }
    void textOfEachEnd()
    {
        QFETCH(LayoutError, error);
        QFETCH(QString, detail);
        QFETCH(QString, runner);
        QFETCH(QString, text);
        QCOMPARE(layoutErrorText(LayoutResult{error, detail, runner, QString()}), text);
    }

    // Whatever a program reports after "error=", the page reads the same code.
    void reportedCodesReachThePage_data()
    {
        QTest::addColumn<QString>("code");
        // Rows are made from the protocol's own tables, so a code added there is tested without a
        // change here.
        for (const LayoutProtocol::ErrorExit &reported : LayoutProtocol::kErrors)
            QTest::newRow(reported.code) << QString::fromLatin1(reported.code);
        // The prefix keeps the row names apart where both tables hold the same code. The temporary
        // byte array may go after the call, since newRow keeps its own copy of the name.
        for (const LayoutProtocol::ErrorExit &reported : LayoutProtocol::kOfficeErrors)
            QTest::newRow(QByteArray("office ").append(reported.code).constData())
                << QString::fromLatin1(reported.code);
        QTest::newRow("unknown") << QStringLiteral("disk-full");
        // Outside Latin-1, so this row fails if the code is narrowed to that set on its way to the
        // page.
        QTest::newRow("Chinese") << QStringLiteral("磁盘已满");
    }
    void reportedCodesReachThePage()
    {
        QFETCH(QString, code);
        const LayoutError error = reportedLayoutError(code);
        // Checked first: None stands for success, and a reported failure must not read as one.
        QVERIFY(error != LayoutError::None);
        // The runner is PowerShell for the office codes too, so the text must come from the code
        // alone.
        QCOMPARE(layoutErrorText(LayoutResult{error, code, QStringLiteral("PowerShell"), QString()}), code);
    }
};

QTEST_MAIN(TestLayoutErrorTexts)
#include "tst_layouterrortexts.moc"
