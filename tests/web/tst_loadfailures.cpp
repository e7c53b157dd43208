/*
 * Drives the shell window through failed loads, a killed renderer and a forced refresh, and checks
 * what the user sees, what is requested and what is logged. A modal dialog would hold up a test,
 * so each test calls watchDialogs() before it opens the window; the watcher records a message box
 * in m_dialogs and answers it while the test waits in the event loop. A failed load leads to the
 * overlay and then a dialog, a killed renderer to the overlay alone. cleanup() removes the watcher
 * before the case's window is ended.
 */
#include "tests/support/PageProbe.h"
#include "tests/support/ShellLogLines.h"
#include "tests/web/ModalWatcher.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/EditableContextMenuView.h"
#include "web/ErrorOverlay.h"
#include "web/WebShellPage.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonObject>
#include <QLabel>
#include <QScreen>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <signal.h>

namespace {

// A copy of what a message box showed, taken while it was open, because the tests compare it after
// the box has been answered. buttons and roles run in parallel: the same index means the same
// button.
struct DialogSeen
{
    QString title, text, informative;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QList<QMessageBox::ButtonRole> roles;
    bool parentIsWindow = false;
    QRect frame;               // on the screen
    // Stays false when the box has no informative label, so a missing text fails the check as
    // well.
    bool informativeOneLine = false;
};

// Compares the whole label, so "重试" does not find the overlay's "重 试". Gives nullptr when no
// button has this text or when the match is not a QPushButton.
QPushButton *buttonNamed(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == text)
            return qobject_cast<QPushButton *>(button);
    }
    return nullptr;
}

} // namespace

class TestLoadFailures : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_web.start()); }
    void init()
    {
        QVERIFY(m_web.beginCase());
        // One test object serves all cases and rows, so the dialogs of the last one have to go
        // first.
        m_dialogs.clear();
    }
    void cleanup()
    {
        // The watcher's callback uses m_web.window() and m_dialogs, so it is dropped before
        // endCase() ends the case.
        m_watcher.reset();
        m_web.endCase();
    }

    // Both rows expect the same result, down to the log lines: Escape must act as the button with
    // the reject role does.
    void closedPortShowsOverlayThenDialog_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("退出") << false;
        QTest::newRow("Escape") << true;
    }
    void closedPortShowsOverlayThenDialog()
    {
        QFETCH(bool, escape);
        // escape is captured by value, as the answer runs later, when the dialog is up.
        watchDialogs([escape](QMessageBox *box) {
            if (escape)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                buttonNamed(box, QStringLiteral("退出"))->click();
        });
        m_web.window().reset(WebTestKit::openWindow(WebTestKit::closedPortUrl(QStringLiteral("/client/"))));
        QVERIFY(m_web.window());
        // Starts as true, so the check below passes only if the handler ran and found no modal
        // widget at that moment.
        bool dialogAtFailure = true;
        connect(m_web.window().get(), &WebShellWindow::pageFailed, this,
                [&dialogAtFailure] { dialogAtFailure = QApplication::activeModalWidget() != nullptr; });
        QSignalSpy failed(m_web.window().get(), &WebShellWindow::pageFailed);
        QSignalSpy ready(m_web.window().get(), &WebShellWindow::pageReady);

        // wait() needs a signal that is emitted while it runs, so the failure has to arrive from
        // the event loop after the window was opened.
        QVERIFY(failed.wait(20000));
        QVERIFY(!dialogAtFailure); // the dialog follows later
        ErrorOverlay *overlay = m_web.window()->overlay();
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->title(), QStringLiteral("网络连接失败"));
        QCOMPARE(overlay->message(), QStringLiteral("页面加载失败，请检查网络后重试"));
        // The overlay has to match the view exactly; any strip left free would show the engine's
        // own content.
        QCOMPARE(overlay->geometry(), m_web.window()->view()->rect());
        // It hides the view's content: its own background is painted edge to edge.
        const QImage shot = m_web.window()->grab().toImage();
        // Two opposite corners are sampled, each two pixels in from the edge: an image 800 wide is
        // read at x = 2 and x = 797. The positions come from the image's own size, so they also
        // hold on a scaled screen.
        for (const QPoint &point : {QPoint(2, 2), QPoint(shot.width() - 3, shot.height() - 3)})
            QCOMPARE(QColor(shot.pixel(point)), QColor(QStringLiteral("#F5F7FA")));

        // The dialog opens and is answered during this wait. Leaving it closes the window, so a
        // hidden window means that m_dialogs can be read.
        QTRY_VERIFY_WITH_TIMEOUT(!m_web.window()->isVisible(), 10000);
        QCOMPARE(m_dialogs.size(), 1);
        const DialogSeen &dialog = m_dialogs.first();
        QCOMPARE(dialog.title, QStringLiteral("Quillon"));
        QCOMPARE(dialog.text, QStringLiteral("无法连接网络"));
        QCOMPARE(dialog.informative, QStringLiteral("请检查网络连接后重试。"));
        QCOMPARE(dialog.icon, QMessageBox::Warning);
        QCOMPARE(dialog.buttons, (QStringList{"重试", "退出"}));
        QCOMPARE(dialog.roles, (QList<QMessageBox::ButtonRole>{QMessageBox::AcceptRole, QMessageBox::RejectRole}));
        QVERIFY(dialog.parentIsWindow);
        // Beside the overlay's own prompt, not over it, and its text on one line.
        QRect content = overlay->contentRect();
        // contentRect() is in the overlay's coordinates and the dialog's frame in the screen's.
        // Moving the corner brings both into one system; the size stays as it is.
        content.moveTopLeft(overlay->mapToGlobal(content.topLeft()));
        QVERIFY2(!dialog.frame.intersects(content),
                 qPrintable(QStringLiteral("dialog %1,%2 %3x%4, overlay text %5,%6 %7x%8")
                                .arg(dialog.frame.x()).arg(dialog.frame.y()).arg(dialog.frame.width())
                                .arg(dialog.frame.height()).arg(content.x()).arg(content.y())
                                .arg(content.width()).arg(content.height())));
        const QRect screen = m_web.window()->screen()->availableGeometry();
        QVERIFY(screen.contains(dialog.frame));
        QVERIFY(dialog.informativeOneLine);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(ready.size(), 0);
        // The lines of both tags are taken in one list, so their order is checked too: the failed
        // load, then the dialog, then the exit.
        QCOMPARE(shellLogMessages(QStringLiteral("[")).filter(QRegularExpression("^\\[(loadFinished|netDialog)\\]")),
                 (QStringList{"[loadFinished] ok=0", "[netDialog] show", "[netDialog] exit"}));
    }

    void retryUntilTheServiceAnswers_data()
    {
        QTest::addColumn<int>("failures");
        QTest::newRow("one failure") << 1;
        QTest::newRow("retry fails again") << 2;
    }
    // Each dropped connection must cost exactly one dialog and one retry. With failures = 2 that
    // is two failed loads, two dialogs, two retry lines and three requests, the third of which
    // succeeds.
    void retryUntilTheServiceAnswers()
    {
        QFETCH(int, failures);
        // Set before the window opens, because the first load must already meet the fault.
        QVERIFY(m_web.service().setFault(QStringLiteral("/client/nav/"),
                                   QJsonArray{QJsonObject{{"times", failures}, {"dropConnection", true}}}));
        watchDialogs([](QMessageBox *box) { buttonNamed(box, QStringLiteral("重试"))->click(); });
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/nav/").toString()));
        QVERIFY(m_web.window());
        QSignalSpy failed(m_web.window().get(), &WebShellWindow::pageFailed);
        QSignalSpy ready(m_web.window().get(), &WebShellWindow::pageReady);

        // This one wait covers the whole chain: failure, dialog, the watcher's click on "重试", and
        // the next load, as often as the row asks.
        QVERIFY(ready.wait(30000));
        QVERIFY(m_web.window()->overlay()->isHidden());
        QCOMPARE(failed.size(), failures);
        QCOMPARE(m_dialogs.size(), failures);
        QCOMPARE(m_web.service().requests(QStringLiteral("/client/nav/")).size(), failures + 1);
        QCOMPARE(shellLogMessages(QStringLiteral("[netDialog] retry")).size(), failures);

        // Later successes neither show anything nor announce the page again.
        QSignalSpy finished(m_web.window()->page(), &QWebEnginePage::loadFinished);
        // A second successful load by the same window: ready stays at 1, while the log now holds
        // two "ok=1" lines, one for each success.
        m_web.window()->loadWebUi();
        QVERIFY(finished.wait(20000));
        QVERIFY(m_web.window()->overlay()->isHidden());
        QCOMPARE(ready.size(), 1);
        QCOMPARE(shellLogMessages(QStringLiteral("[loadFinished] ok=1")).size(), 2);
    }

    void rendererCrashShowsOverlayOnly()
    {
        // An empty answer rejects any message box that comes up, so an unwanted dialog cannot
        // block the test and still shows in m_dialogs.
        watchDialogs({});
        QVERIFY(m_web.openOn("/client/nav/"));
        // The spies start after the page is open, so they count only what the crash and the
        // recovery cause. That is why ready is expected to be 0 at the end, although a load
        // succeeds.
        QSignalSpy failed(m_web.window().get(), &WebShellWindow::pageFailed);
        QSignalSpy ready(m_web.window().get(), &WebShellWindow::pageReady);
        QSignalSpy terminated(m_web.window()->view(), &QWebEngineView::renderProcessTerminated);
        QVERIFY(::kill(pid_t(m_web.window()->page()->renderProcessPid()), SIGKILL) == 0);
        QVERIFY(terminated.wait(20000));
        // The status must tell a killed process from one that crashed by itself.
        QCOMPARE(terminated.first().value(0).value<QWebEnginePage::RenderProcessTerminationStatus>(),
                 QWebEnginePage::KilledTerminationStatus);
        ErrorOverlay *overlay = m_web.window()->overlay();
        QVERIFY(overlay->isVisible());
        // Not a network failure: the headline says what happened.
        QCOMPARE(overlay->title(), QStringLiteral("页面异常"));
        QCOMPARE(overlay->message(), QStringLiteral("页面异常退出，请重试"));

        // The overlay's own button is the way back; it loads the web UI afresh.
        auto *retry = overlay->findChild<QPushButton *>();
        QVERIFY(retry);
        // The button was looked up by type alone, so the text also confirms that the right one was
        // found.
        QCOMPARE(retry->text(), QStringLiteral("重 试"));
        QCOMPARE(retry->size(), QSize(140, 42));
        // Created before the click, so that the end of the new load cannot be missed.
        QSignalSpy finished(m_web.window()->page(), &QWebEnginePage::loadFinished);
        QTest::mouseClick(retry, Qt::LeftButton);
        QVERIFY(finished.wait(20000));
        QTRY_VERIFY(overlay->isHidden());
        // One line comes from opening the page and one from the button: the retry goes through the
        // shell's own load, unlike the forced refresh, which adds no such line.
        QCOMPARE(shellLogMessages(QStringLiteral("[load] ")).size(), 2);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(ready.size(), 0);
        QCOMPARE(m_dialogs.size(), 0);
        QVERIFY(shellLogMessages(QStringLiteral("[netDialog]")).isEmpty());
    }

    // With the page's title bar gone, the overlay's strip moves, minimises and closes
    // the frameless window.
    void overlayTitleStrip_data()
    {
        // "drag" selects a branch of the test; the other two values are also the object names by
        // which the strip's buttons are found.
        QTest::addColumn<QString>("action");
        QTest::newRow("drag") << "drag";
        QTest::newRow("minimise") << "stripMinimise";
        QTest::newRow("close") << "stripClose";
    }
    void overlayTitleStrip()
    {
        QFETCH(QString, action);
        watchDialogs({});
        QVERIFY(m_web.openOn("/client/nav/"));
        WebShellWindow *window = m_web.window().get();
        QSignalSpy terminated(window->view(), &QWebEngineView::renderProcessTerminated);
        QVERIFY(::kill(pid_t(window->page()->renderProcessPid()), SIGKILL) == 0);
        QVERIFY(terminated.wait(20000));
        ErrorOverlay *overlay = window->overlay();
        QVERIFY(overlay->isVisible());

        const QPoint before = window->pos();
        if (action == QLatin1String("drag")) {
            // Pressed on the strip's empty middle, moved, let go.
            const QPoint from(overlay->width() / 2, 18);
            // childAt() gives the child under the point, or nullptr where there is none. The mouse
            // events go straight to that child, so the point is mapped into its coordinates next.
            QWidget *strip = overlay->childAt(from);
            QVERIFY(strip);
            const QPoint at = strip->mapFrom(overlay, from);
            QTest::mousePress(strip, Qt::LeftButton, {}, at);
            QTest::mouseMove(strip, at + QPoint(40, 30));
            QTest::mouseRelease(strip, Qt::LeftButton, {}, at + QPoint(40, 30));
            // The window must follow by exactly the distance of the drag: from 100,100 to 140,130.
            QTRY_COMPARE(window->pos(), before + QPoint(40, 30));
            QVERIFY(window->isVisible());
            return;
        }
        auto *button = overlay->findChild<QAbstractButton *>(action);
        QVERIFY(button);
        // Top right, as title bars have them.
        QVERIFY(button->mapTo(overlay, QPoint(0, 0)).y() == 0);
        // The button's right edge may be at most two button widths from the overlay's, which
        // leaves room for two buttons side by side. With an overlay 800 wide and buttons of 40,
        // the edge must be at 720 or beyond.
        QVERIFY(button->mapTo(overlay, QPoint(button->width(), 0)).x() >= overlay->width() - 2 * button->width());
        QTest::mouseClick(button, Qt::LeftButton);
        if (action == QLatin1String("stripMinimise")) {
            QTRY_VERIFY(window->isMinimized());
        } else {
            QTRY_VERIFY(!window->isVisible());
        }
        // The strip acts at once; closing by it asks no question.
        QCOMPARE(m_dialogs.size(), 0);
    }

    // The shortcut has to work in both states: with a live page, and with the overlay over a view
    // whose renderer is gone.
    void forceRefresh_data()
    {
        QTest::addColumn<bool>("crashFirst");
        QTest::newRow("loaded page") << false;
        QTest::newRow("overlay after a crash") << true;
    }
    void forceRefresh()
    {
        QFETCH(bool, crashFirst);
        watchDialogs({});
        QVERIFY(m_web.openOn("/client/nav/"));
        if (crashFirst) {
            QSignalSpy terminated(m_web.window()->view(), &QWebEngineView::renderProcessTerminated);
            QVERIFY(::kill(pid_t(m_web.window()->page()->renderProcessPid()), SIGKILL) == 0);
            QVERIFY(terminated.wait(20000));
            QVERIFY(m_web.window()->overlay()->isVisible());
        }
        // Kept in full, query included, to be compared with the address that the service sees.
        // Full encoding gives it the form used in a request.
        const QString shown = m_web.window()->page()->url().toString(QUrl::FullyEncoded);
        m_web.window()->activateWindow();
        // A shortcut is only delivered in an active window, so the key must wait for the
        // activation.
        QVERIFY(QTest::qWaitForWindowActive(m_web.window().get()));
        QSignalSpy finished(m_web.window()->page(), &QWebEnginePage::loadFinished);
        // The web view takes its input through a child widget, its focus proxy, so the key is sent
        // there as real typing would be.
        QTest::keyClick(m_web.window()->view()->focusProxy(), Qt::Key_F5, Qt::ControlModifier);
        // Checked without a wait: the shortcut is handled inside keyClick(), before the load has
        // finished.
        QCOMPARE(shellLogMessages(QStringLiteral("[refresh]")), QStringList{"[refresh] Ctrl+F5 强制刷新"});
        QVERIFY(finished.wait(20000));
        QVERIFY(finished.last().value(0).toBool());
        QTRY_VERIFY(m_web.window()->overlay()->isHidden());

        // The same address again, past every cache on the way.
        const QJsonArray requests = m_web.service().requests(QStringLiteral("/client/nav/"));
        QCOMPARE(requests.size(), 2);
        const QJsonObject reload = requests.last().toObject();
        // The path with its query must be the one shown before: the refresh repeats the current
        // address and does not build a new one.
        QCOMPARE(m_web.service().baseUrl() + reload.value("path").toString(), shown);
        QVERIFY2(reload.value("headers").toObject().value("cache-control").toString().contains("no-cache"),
                 qPrintable(QJsonDocument(reload.value("headers").toObject()).toJson()));
        // Only the opening of the page has logged a load; the refresh leaves the "[refresh]" line
        // instead.
        QCOMPARE(shellLogMessages(QStringLiteral("[load] ")).size(), 1);
        QCOMPARE(m_dialogs.size(), 0);
    }

private:

    // Records every network dialog, then answers it.
    void watchDialogs(std::function<void(QMessageBox *)> answer)
    {
        // The callback keeps its own copy of answer, since it runs long after this call has
        // returned. Calling again replaces the earlier watcher.
        m_watcher = std::make_unique<ModalWatcher>([this, answer](QWidget *widget) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            // A modal widget of another kind is closed so that it cannot block the test, and it is
            // not counted in m_dialogs.
            if (!box) {
                widget->close();
                return;
            }
            // Filled in the order of the struct's members; the empty lists and the last flag are
            // completed below.
            DialogSeen seen{box->windowTitle(), box->text(), box->informativeText(), box->icon(), {}, {},
                            box->parentWidget() == m_web.window().get(), box->frameGeometry(), false};
            // Qt gives the informative label this object name. The text is laid out again at the
            // label's width, and a height below two line spacings counts as one line: with a
            // spacing of 20, a height of 20 passes and 40 does not.
            if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
                seen.informativeOneLine = label->fontMetrics()
                                              .boundingRect(label->contentsRect(), Qt::TextWordWrap, label->text())
                                              .height()
                    < 2 * label->fontMetrics().lineSpacing();
            for (QAbstractButton *button : box->buttons()) {
                seen.buttons << button->text();
                seen.roles << box->buttonRole(button);
            }
            // Stored before the answer, which can close the box and let the shell go on.
            m_dialogs << seen;
            if (answer)
                answer(box);
            else
                box->reject();
        });
    }

    WebShellFixture m_web;
    std::unique_ptr<ModalWatcher> m_watcher;
    QList<DialogSeen> m_dialogs;
};

QTEST_MAIN(TestLoadFailures)
#include "tst_loadfailures.moc"
