/*
 * Drives the web shell's window against a local test service and checks three things: saving a
 * download, how a broken or cancelled download ends, and which entries the right-click menu
 * offers. The page tests follow one path: set a service rule or the clipboard, install a
 * ModalWatcher that answers the dialog or menu, open the page, click, then compare. The watcher
 * has to be in place before the click, and it copies what it sees into locals that the test checks
 * afterwards. The fixture, the saved HOME and the current watcher are shared, with init() and
 * cleanup() run around every data row.
 */
#include "tests/support/PageProbe.h"
#include "tests/support/ShellLogLines.h"
#include "tests/web/ModalWatcher.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/DownloadJob.h"
#include "web/DownloadNotice.h"
#include "web/EditableContextMenuView.h"
#include "web/ErrorOverlay.h"
#include "web/WebShellPage.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QJsonObject>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include <memory>

namespace {

// Not ASCII on purpose of the checks below: the header has to carry it percent-encoded, and the
// save dialog and the progress text have to show it decoded.
const QString kSuggested = QStringLiteral("标书报告.docx");

// What the service's download endpoint sends too: byte i is i % 251.
QByteArray reportBytes()
{
    // 251 is prime and so shares no factor with block sizes such as 256 or 4096; a lost, repeated
    // or swapped block shifts the pattern and shows up in the comparison. The last byte, i = 4999,
    // is 230.
    QByteArray bytes;
    for (int i = 0; i < 5000; ++i)
        bytes.append(char(i % 251));
    return bytes;
}

} // namespace

// Qt Test calls the private slots: initTestCase() once, then init(), the test and cleanup() for
// each row of the matching _data function. A failed QVERIFY or QCOMPARE returns from the test
// function at once, so whatever must be undone belongs in cleanup(), which still runs.
class TestDownloadsMenu : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_web.start());
        // Kept before init() first points HOME at the case's own folder; cleanup() puts this value
        // back.
        m_savedHome = qgetenv("HOME");
    }
    void init()
    {
        // "file": the download notice opens the folder through the system.
        QVERIFY(m_web.beginCase({QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file")}));
        // The save dialog proposes a place under the user's home folder.
        qputenv("HOME", QFile::encodeName(m_web.home()->path()));
        // Made afresh in the case's home, as download() expects the dialog to propose this folder
        // and, after a cancel, expects to find it empty. beginCase() comes first because home() is
        // read here.
        QVERIFY(QDir().mkpath(m_web.home()->path() + QStringLiteral("/Documents")));
        // The file dialog keeps its history in the user's settings, whose folder Qt
        // fixes at first use; keep it inside this test's home.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_web.home()->path() + QStringLiteral("/config"));
    }
    void cleanup()
    {
        // The watcher goes before the case ends: its callback reads m_web.window() and holds
        // references to locals of a test function that has already returned.
        m_watcher.reset();
        m_web.endCase();
        qputenv("HOME", m_savedHome);
    }

    void download_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("save");
        QTest::newRow("saved where the user chose") << "report" << true;
        QTest::newRow("dialog cancelled") << "report" << false;
        // A link with the download attribute downloads without navigating, from anywhere.
        QTest::newRow("download attribute") << "attribute" << true;
    }
    // Clicks a link whose answer is an attachment, answers the save dialog, and follows the
    // request to its end. Both outcomes share the dialog checks and the closing checks; in
    // between, a saved file is compared byte for byte and a cancelled one must leave nothing on
    // disk.
    void download()
    {
        QFETCH(QString, link);
        QFETCH(bool, save);
        const QByteArray body = reportBytes();
        // The attachment header makes the plain link a download instead of a page, and filename*
        // carries the UTF-8 name in percent-encoded form, since header text is ASCII.
        QVERIFY(m_web.service().setFault(
            QStringLiteral("/client/dl/report"),
            QJsonArray{QJsonObject{
                {"status", 200},
                {"bodyBase64", QString::fromLatin1(body.toBase64())},
                {"contentType", "application/octet-stream"},
                {"headers", QJsonObject{{"Content-Disposition",
                                         QStringLiteral("attachment; filename*=UTF-8''")
                                             + QString::fromLatin1(QUrl::toPercentEncoding(kSuggested))}}}}}));
        // Apart from the home folder, so a file written to the proposed place instead of the
        // chosen one is noticed. It starts empty, so no question about overwriting comes up.
        QTemporaryDir elsewhere;
        const QString chosen = elsewhere.path() + QStringLiteral("/我的报告.docx");

        QString caption, proposed;
        bool parentIsWindow = false;
        m_watcher = std::make_unique<ModalWatcher>([&](QWidget *widget) {
            auto *dialog = qobject_cast<QFileDialog *>(widget);
            // Some other modal widget is closed rather than left open, where it would hold up the
            // test; it leaves caption and proposed empty and the comparisons below then fail.
            if (!dialog) {
                widget->close();
                return;
            }
            // Read while the dialog is still open; the test compares these copies after the dialog
            // has been answered.
            caption = dialog->windowTitle();
            proposed = dialog->selectedFiles().value(0);
            parentIsWindow = dialog->parentWidget() == m_web.window().get();
            if (save) {
                // Typed the way a user does; selectFile() races the dialog's folder model.
                auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                if (!edit) {
                    dialog->reject();
                    return;
                }
                edit->setText(chosen);
                QTest::keyClick(edit, Qt::Key_Return);
            } else {
                dialog->reject();
            }
        });
        QVERIFY(m_web.openOn("/client/dl/"));
        // What became of the request, noted as it happens: a cancelled one may be deleted
        // before the test looks. The connections end with this function.
        QObject watch;
        // Becomes null by itself if the request is deleted. It serves just the failure message
        // further down; the verdict rests on the state variable, which outlives the request.
        QPointer<QWebEngineDownloadRequest> request;
        bool requested = false;
        auto state = QWebEngineDownloadRequest::DownloadRequested;
        connect(m_web.window()->profile(), &QWebEngineProfile::downloadRequested, &watch,
                [&](QWebEngineDownloadRequest *r) {
                    request = r;
                    requested = true;
                    // Slots run in the order they were connected, so one connected earlier may
                    // already have accepted or cancelled the request. Reading the state here picks
                    // that up, and stateChanged reports what comes later.
                    state = r->state();
                    connect(r, &QWebEngineDownloadRequest::stateChanged, &watch,
                            [&state](QWebEngineDownloadRequest::DownloadState now) { state = now; });
                });
        QSignalSpy failed(m_web.window().get(), &WebShellWindow::pageFailed);

        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), link));
        QTRY_VERIFY_WITH_TIMEOUT(requested, 20000);
        // Compared without waiting: by the time the request has been noted, the dialog must
        // already have been answered, and exactly once.
        QCOMPARE(m_watcher->seenCount(), 1);
        QCOMPARE(caption, QStringLiteral("保存文件"));
        QCOMPARE(proposed, m_web.home()->path() + QStringLiteral("/Documents/") + kSuggested);
        QVERIFY(parentIsWindow);

        if (save) {
            // Waits for any end, not just for success, so an interrupted or cancelled download
            // fails in the next comparison at once instead of using up the 20 seconds.
            QTRY_VERIFY_WITH_TIMEOUT(state != QWebEngineDownloadRequest::DownloadRequested
                                         && state != QWebEngineDownloadRequest::DownloadInProgress, 20000);
            QCOMPARE(state, QWebEngineDownloadRequest::DownloadCompleted);
            QFile file(chosen);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(request ? request->downloadFileName() : QString()));
            QCOMPARE(file.readAll(), body);

            // The user learns where it went and can open that folder.
            DownloadNotice *notice = m_web.window()->downloadNotice();
            QTRY_VERIFY(notice->isVisible());
            QCOMPARE(notice->text(), QStringLiteral("已保存到 ") + QDir::toNativeSeparators(chosen));
            // The notice's rectangle in the view's coordinates; contains() asks for all of it, so
            // a notice cut off at an edge fails. mapTo() needs the view to be an ancestor of the
            // notice.
            const QRect inView(notice->mapTo(m_web.window()->view(), QPoint(0, 0)), notice->size());
            QVERIFY(m_web.window()->view()->rect().contains(inView));
            // Takes the first button found, and the notice also has one named downloadCancel. The
            // visibility and text checks make sure that this is the one for the folder.
            auto *open = notice->findChild<QPushButton *>();
            QVERIFY(open && open->isVisible());
            QCOMPARE(open->text(), QStringLiteral("打开文件夹"));
            QTest::mouseClick(open, Qt::LeftButton);
            // The folder is expected, not the file itself. It arrives in the catcher because
            // init() lists the "file" scheme.
            QCOMPARE(m_web.catcher()->urls, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(chosen).absolutePath())});
            // Emptied so that the check at the end, shared with the cancelled row, can ask that
            // nothing else was opened.
            m_web.catcher()->urls.clear();
        } else {
            QVERIFY(m_web.window()->downloadNotice()->isHidden());
            QCOMPARE(state, QWebEngineDownloadRequest::DownloadCancelled);
            QVERIFY(QDir(elsewhere.path()).isEmpty());
            QVERIFY(QDir(m_web.home()->path() + QStringLiteral("/Documents")).isEmpty());
        }
        // A download is not a failed load of the web UI.
        QVERIFY(m_web.window()->overlay()->isHidden());
        QCOMPARE(failed.size(), 0);
        QVERIFY(m_web.catcher()->urls.isEmpty());
    }

    // Three ways for a transfer to end early. A row may give just the start of the final text,
    // because the wording after it can differ from run to run.
    void downloadEndsOnce_data()
    {
        QTest::addColumn<QJsonObject>("transfer"); // what the service does to the body
        QTest::addColumn<bool>("cancel");          // the user cancels from the notice
        QTest::addColumn<QString>("text");         // the notice's last word, or how it begins

        const QString name = QStringLiteral("我的报告.docx");
        // The engine tells of the short body ("服务器发来的文件不完整") unless, on a busy
        // machine, it starts the transfer over and the stall time ends it first.
        QTest::newRow("connection dropped midway") << QJsonObject{{"truncateAfterBytes", 1200}} << false
                                                   << QStringLiteral("下载失败：");
        // The service holds the body back for 60 seconds, while the window's stall time is set to
        // 3 and the test waits 20. The end therefore has to come from the window's own stall time,
        // not from the service carrying on.
        QTest::newRow("stalled") << QJsonObject{{"stallAfterBytes", 1200}, {"stallMs", 60000}} << false
                                 << DownloadNotice::failedText(name, DownloadJob::stallText());
        QTest::newRow("cancelled from the notice") << QJsonObject{{"stallAfterBytes", 1200}, {"stallMs", 60000}} << true
                                                   << QStringLiteral("已取消下载 ") + name;
    }
    // Checks that a download which cannot finish is told once and stays ended: one dialog, one
    // final text, no partial file and no further request to the service.
    void downloadEndsOnce()
    {
        QFETCH(QJsonObject, transfer);
        QFETCH(bool, cancel);
        QFETCH(QString, text);
        // A body large enough that the engine hands the part before the break to the file.
        QByteArray body;
        for (int i = 0; i < 400000; ++i)
            body.append(char(i % 251));
        QJsonObject rule{{"status", 200},
                         {"bodyBase64", QString::fromLatin1(body.toBase64())},
                         {"contentType", "application/octet-stream"},
                         {"headers", QJsonObject{{"Content-Disposition",
                                                  QStringLiteral("attachment; filename*=UTF-8''")
                                                      + QString::fromLatin1(QUrl::toPercentEncoding(kSuggested))}}}};
        // Adds the row's keys beside status and body. For the first row the rule gains
        // truncateAfterBytes = 1200, so 1200 of the 400000 bytes are sent.
        for (auto it = transfer.begin(); it != transfer.end(); ++it)
            rule.insert(it.key(), it.value());
        QVERIFY(m_web.service().setFault(QStringLiteral("/client/dl/report"), QJsonArray{rule}));
        QTemporaryDir elsewhere;
        const QString chosen = elsewhere.path() + QStringLiteral("/我的报告.docx");
        m_watcher = std::make_unique<ModalWatcher>([&](QWidget *widget) {
            auto *dialog = qobject_cast<QFileDialog *>(widget);
            auto *edit = dialog ? dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) : nullptr;
            if (!edit) {
                widget->close();
                return;
            }
            edit->setText(chosen);
            QTest::keyClick(edit, Qt::Key_Return);
        });
        QVERIFY(m_web.openOn("/client/dl/"));
        // Set once openOn() has given a window and before the click, so that it already holds when
        // the transfer starts.
        m_web.window()->setDownloadStallMs(3000);
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("report")));

        DownloadNotice *notice = m_web.window()->downloadNotice();
        if (cancel) {
            auto *button = notice->findChild<QPushButton *>(QStringLiteral("downloadCancel"));
            QVERIFY(button);
            // Waits for the running text as well as the button, so the click lands on a transfer
            // that is under way and not on a notice still to be filled.
            QTRY_VERIFY_WITH_TIMEOUT(button->isVisible() && notice->text().startsWith(QStringLiteral("正在下载")), 20000);
            QCOMPARE(button->text(), QStringLiteral("取消"));
            QTest::mouseClick(button, Qt::LeftButton);
        }
        // Within the stall time and some, never later.
        QTRY_VERIFY2_WITH_TIMEOUT(notice->text().startsWith(text), qPrintable(notice->text()), 20000);
        // The name has to be the one chosen in the dialog, not the suggested one. It stands last,
        // or is followed by the full-width bracket that closes a remark.
        QVERIFY2(notice->text().endsWith(QStringLiteral("我的报告.docx")) || notice->text().endsWith(QStringLiteral("我的报告.docx）")),
                 qPrintable(notice->text()));
        // From here on the whole text counts instead of the row's prefix, so that a later change
        // of wording shows up after the wait.
        text = notice->text();
        // The engine may have tried again before the end was told; it tries no more after.
        const qsizetype tries = m_web.service().requests(QStringLiteral("/client/dl/report")).size();
        QVERIFY(notice->isVisible());
        QVERIFY(!notice->findChild<QPushButton *>(QStringLiteral("downloadCancel"))->isVisible());
        // Nothing half written is left, and the user was asked once, also after a while
        // in which the engine could have tried the download again.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(elsewhere.path()).isEmpty(), 5000);
        QTest::qWait(2000);
        QVERIFY2(QDir(elsewhere.path()).isEmpty(), qPrintable(QDir(elsewhere.path()).entryList().join(QLatin1Char(' '))));
        QCOMPARE(m_watcher->seenCount(), 1);
        QCOMPARE(notice->text(), text);
        QCOMPARE(m_web.service().requests(QStringLiteral("/client/dl/report")).size(), tries);
        qInfo("%s", qPrintable(text));
    }

    void downloadProgressText_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        // 1851 of 5000 is 37.02 percent, shown as the whole number 37.
        QTest::newRow("under way") << qint64(1851) << qint64(5000) << QStringLiteral("正在下载 标书报告.docx… 37%");
        // The engine gives -1 as the total when the size is unknown; the text then drops the
        // percentage instead of working one out from it.
        QTest::newRow("size not known") << qint64(1851) << qint64(-1) << QStringLiteral("正在下载 标书报告.docx…");
        QTest::newRow("all there") << qint64(5000) << qint64(5000) << QStringLiteral("正在下载 标书报告.docx… 100%");
    }
    void downloadProgressText()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QCOMPARE(DownloadNotice::progressText(kSuggested, received, total), text);
    }

    // The rows cover the menu's rule: paste needs text on the clipboard and a field, cut and copy
    // need a selection, select all needs a field with text. When none applies, no menu may open.
    void contextMenu_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("clipboard"); // "text", "image" or "empty"
        QTest::addColumn<QString>("prepare");   // script run on the page first
        QTest::addColumn<QStringList>("entries"); // empty: no menu at all
        QTest::addColumn<QString>("choose");
        QTest::addColumn<QString>("check");         // true on the page afterwards
        QTest::addColumn<QString>("clipboardAfter"); // empty: not looked at

        const QString field = QStringLiteral("var f = document.getElementById('field'); f.value = '第一章 总则'; f.focus();");
        const QString paste = QStringLiteral("粘贴"), copy = QStringLiteral("复制"), all = QStringLiteral("全选"),
                      cut = QStringLiteral("剪切");
        QTest::newRow("empty field, text on the clipboard")
            << "field" << "text" << "" << QStringList{paste} << paste
            << "document.getElementById('field').value === '第三章 投标报价'" << "";
        // An image alone does not count as something to paste, so the menu would have no entry.
        QTest::newRow("empty field, image on the clipboard") << "field" << "image" << "" << QStringList() << ""
                                                             << "document.getElementById('field').value === ''" << "";
        QTest::newRow("empty field, empty clipboard") << "field" << "empty" << "" << QStringList() << ""
                                                      << "document.getElementById('field').value === ''" << "";
        // Nothing on the page should change here, so the check is simply "true"; what counts is
        // that no menu was seen.
        QTest::newRow("plain text") << "plain" << "text" << "" << QStringList() << "" << "true" << "";
        QTest::newRow("link") << "link" << "text" << "" << QStringList() << "" << "true" << "";
        QTest::newRow("image") << "picture" << "text" << "" << QStringList() << "" << "true" << "";
        // A result read on the page is copied with the mouse.
        QTest::newRow("selected plain text")
            << "plain" << "empty"
            << "var r = document.createRange(); r.selectNodeContents(document.getElementById('plain'));"
               " getSelection().removeAllRanges(); getSelection().addRange(r);"
            << QStringList{copy} << copy << "true" << QStringLiteral("普通文字，不可编辑");
        // No paste as the clipboard is empty, no cut or copy as nothing is selected. Afterwards
        // the selection must run from 0 to 6, the length of the field's text.
        QTest::newRow("field with text, select all")
            << "field" << "empty" << field << QStringList{all} << all
            << "((f) => f.selectionStart === 0 && f.selectionEnd === f.value.length)(document.getElementById('field'))"
            << "";
        // The clipboard starts with a different text from the field's, so finding the field's text
        // there afterwards proves that copy replaced it. The field itself must stay as it was.
        QTest::newRow("selection in a field, text on the clipboard")
            << "field" << "text" << field + QStringLiteral(" f.select();") << QStringList{cut, copy, paste, all} << copy
            << "document.getElementById('field').value === '第一章 总则'" << QStringLiteral("第一章 总则");
        QTest::newRow("selection in a field, cut")
            << "field" << "empty" << field + QStringLiteral(" f.select();") << QStringList{cut, copy, all} << cut
            << "document.getElementById('field').value === ''" << QStringLiteral("第一章 总则");
    }
    void contextMenu()
    {
        QFETCH(QString, target);
        QFETCH(QString, clipboard);
        QFETCH(QString, prepare);
        QFETCH(QStringList, entries);
        QFETCH(QString, choose);
        QFETCH(QString, check);
        QFETCH(QString, clipboardAfter);
        const QString text = QStringLiteral("第三章 投标报价");
        if (clipboard == QLatin1String("text")) {
            QGuiApplication::clipboard()->setText(text);
        } else if (clipboard == QLatin1String("image")) {
            QImage image(8, 8, QImage::Format_RGB32);
            image.fill(Qt::blue);
            QGuiApplication::clipboard()->setImage(image);
        } else {
            QGuiApplication::clipboard()->clear();
        }

        QStringList shown;
        int minimumWidth = 0;
        QString styleSheet;
        bool parentIsView = false;
        m_watcher = std::make_unique<ModalWatcher>([&](QWidget *widget) {
            auto *popup = qobject_cast<QMenu *>(widget);
            if (!popup) {
                widget->close();
                return;
            }
            QAction *chosen = nullptr;
            // Entries are gathered in menu order and compared as a list, so order counts too. A
            // separator would appear as an empty text and fail the comparison.
            for (QAction *action : popup->actions()) {
                shown << action->text();
                if (action->text() == choose)
                    chosen = action;
            }
            minimumWidth = popup->minimumWidth();
            styleSheet = popup->styleSheet();
            parentIsView = popup->parentWidget() == m_web.window()->view();
            // A menu without the wanted entry is closed, so the test goes on to fail on the list
            // instead of sitting in an open popup.
            if (!chosen) {
                popup->close();
                return;
            }
            // Choose the entry the way a user does.
            QTest::mouseClick(popup, Qt::LeftButton, {}, popup->actionGeometry(chosen).center());
        });
        QVERIFY(m_web.openOn("/client/menu/"));
        QPoint at = WebTestKit::elementCentre(m_web.window()->view(), target);
        if (!prepare.isEmpty()) {
            // The function around the script keeps its variables off the page's global scope and
            // returns true, which tells a script that ran through from one that threw.
            QVERIFY(PageProbe::evaluate(m_web.window()->page(),
                                        QStringLiteral("(function(){ %1 return true; })()").arg(prepare))
                        .toBool());
            // On the text itself, where a user points at what was selected.
            at.setX(PageProbe::evaluate(m_web.window()->page(),
                                        QStringLiteral("Math.round(document.getElementById('%1')"
                                                       ".getBoundingClientRect().left + 24)")
                                            .arg(target))
                        .toInt());
        }
        QVERIFY(WebTestKit::clickAt(m_web.window()->view(), at, Qt::RightButton));
        // The view hears of the request just before it decides about the menu.
        QTRY_VERIFY_WITH_TIMEOUT(m_web.window()->view()->lastContextMenuRequest(), 20000);
        // Gives the decision its turn; otherwise a row that expects no menu could pass merely
        // because the menu had not opened yet.
        QCoreApplication::processEvents();

        QCOMPARE(m_watcher->seenCount(), entries.isEmpty() ? 0 : 1);
        QCOMPARE(shown, entries);
        // Polled, since the chosen action is carried out in the page's own process and may take
        // effect after the click has returned. The clipboard is waited for in the same way.
        QVERIFY(PageProbe::waitForTrue(m_web.window()->page(), check));
        if (!clipboardAfter.isEmpty())
            QTRY_COMPARE(QGuiApplication::clipboard()->text(), clipboardAfter);
        // Without a menu the three values below still hold their starting values, so there is
        // nothing to compare.
        if (entries.isEmpty())
            return;
        QCOMPARE(minimumWidth, 112);
        QCOMPARE(styleSheet,
                 QStringLiteral("QMenu { background:#fff; border:1px solid #d6dfee; border-radius:8px; padding:6px; }"
                                "QMenu::item { padding:6px 30px 6px 14px; border-radius:5px; color:#2c3e5c; "
                                "font-size:13px; }QMenu::item:selected { background:#eef4ff; color:#2f6bff; }"));
        QVERIFY(parentIsView);
    }

private:

    // Declared before the watcher and so destroyed after it, the same order that cleanup() keeps.
    WebShellFixture m_web;
    QByteArray m_savedHome;
    // One per test run, made before the page is opened. Its callback captures locals by reference
    // and must not outlive the case.
    std::unique_ptr<ModalWatcher> m_watcher;
};

// Creates the QApplication and runs the slots. The .moc file is included after it because the
// Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestDownloadsMenu)
#include "tst_downloadsmenu.moc"
