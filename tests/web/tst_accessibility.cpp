/*
 * Reads the accessible tree of the native screens and checks that their visible controls carry
 * Chinese names; several screens are then driven by key presses as well. checkScreen() gathers the
 * controls through walk() and isControl() and hands the first failure back as text for the test to
 * print. Dialogs that run their own event loop are examined and dismissed by a ModalWatcher from
 * inside that loop, which leaves its findings in locals the test reads afterwards. The fixture is
 * set up and torn down around each test, also around those that build their own widgets.
 */
#include "startup/VersionGate.h"
#include "tests/web/ModalWatcher.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/DownloadNotice.h"
#include "web/ErrorOverlay.h"
#include "web/ProxyLoginDialog.h"
#include "web/WebShellWindow.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace {

// A control a user can press, check, pick or type into.
bool isControl(QAccessibleInterface *item)
{
    switch (item->role()) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::Link:
    case QAccessible::MenuItem:
    case QAccessible::EditableText:
        return true;
    default:
        break;
    }
    // A role outside the list still counts when the item offers a press action; an item with no
    // action interface gives null here and is no control.
    QAccessibleActionInterface *actions = item->actionInterface();
    return actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction());
}

struct Row
{
    QString role;
    QString name;
    // Class name and object name with a space between, to find the widget behind a failure; empty
    // where the item has no QObject.
    QString object;
};

// Every visible control under the widget, as a screen reader meets it.
void walk(QAccessibleInterface *item, QList<Row> &controls)
{
    // An invisible item ends the walk for its whole subtree, so controls inside a hidden panel are
    // neither listed nor checked.
    if (!item || !item->isValid() || item->state().invisible)
        return;
    if (isControl(item)) {
        const QObject *object = item->object();
        controls << Row{QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(item->role())),
                        item->text(QAccessible::Name),
                        object ? QStringLiteral("%1 %2").arg(QLatin1String(object->metaObject()->className()),
                                                             object->objectName())
                               : QString()};
    }
    // Children are visited under a control too, so a button inside a combo box, say, gets a row of
    // its own after its parent's.
    for (int i = 0; i < item->childCount(); ++i)
        walk(item->child(i), controls);
}

// Prints the screen's table and fails on a control without a Chinese name.
bool checkScreen(const QString &screen, QWidget *top, QString *why)
{
    QList<Row> controls;
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(top);
    if (!root || root->text(QAccessible::Name).isEmpty()) {
        *why = screen + QStringLiteral(": the window has no name");
        return false;
    }
    walk(root, controls);
    qInfo("%s", qPrintable(QStringLiteral("| %1 | window | %2 |").arg(screen, root->text(QAccessible::Name))));
    // One Han character anywhere in the name is enough: "重试" and "OK 确定" pass, "OK" and an empty
    // name fail.
    const QRegularExpression chinese(QStringLiteral("\\p{Han}"));
    for (const Row &row : controls) {
        qInfo("%s", qPrintable(QStringLiteral("| %1 | %2 | %3 | %4 |").arg(screen, row.role, row.name, row.object)));
        if (!row.name.contains(chinese)) {
            *why = QStringLiteral("%1: %2 (%3) is named \"%4\"").arg(screen, row.object, row.role, row.name);
            return false;
        }
    }
    // With no rows the loop above has nothing to reject, so an empty screen has to be failed here.
    if (controls.isEmpty()) {
        *why = screen + QStringLiteral(": no control found");
        return false;
    }
    // On success *why keeps what the caller put there; expiredNotice() relies on that.
    return true;
}

} // namespace

// Each native screen's accessible tree: every control a user can reach has a name
// (Chinese, as every text the user meets) and a role, and the keyboard reaches them.
class TestAccessibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_web.start()); }
    void init() { QVERIFY(m_web.beginCase()); }
    // A failed QVERIFY returns from the test at once, so the window is closed here and not at the
    // end of each test. A watcher is a local of its test and is already gone by now.
    void cleanup() { m_web.endCase(); }

    void failedLoadScreens()
    {
        // The overlay over the window, and the network dialog over both.
        QVERIFY(m_web.service().setFault(QStringLiteral("/client/"),
                                         QJsonArray{QJsonObject{{"dropConnection", true}}}));
        // The answer writes to these two by reference, so they are declared before the watcher and
        // outlive it. The text stays as it is if no message box ever comes.
        QString dialogWhy = QStringLiteral("no network dialog");
        bool dialogChecked = false;
        ModalWatcher watcher([&](QWidget *widget) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box)
                return;
            dialogChecked = checkScreen(QStringLiteral("网络对话框"), box, &dialogWhy);
            // Esc leaves it as its reject button does.
            QTest::keyClick(box, Qt::Key_Escape);
        });
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/").toString()));
        QVERIFY(m_web.window());
        QSignalSpy failed(m_web.window().get(), &WebShellWindow::pageFailed);
        QVERIFY(failed.wait(20000));
        QTRY_VERIFY(m_web.window()->overlay()->isVisible());
        QString why;
        // The web view's own tree is the page's; the overlay over it is ours.
        QVERIFY2(checkScreen(QStringLiteral("错误页"), m_web.window()->overlay(), &why), qPrintable(why));
        // The QPointer turns null when its widget is deleted, so this waits until exactly one
        // dialog has come and gone; a second one would make it fail.
        QTRY_VERIFY_WITH_TIMEOUT(watcher.seenCount() == 1 && !watcher.seen.first(), 10000);
        QVERIFY2(dialogChecked, qPrintable(dialogWhy));
        // Escape counted as "退出": the window has closed.
        QTRY_VERIFY(!m_web.window()->isVisible());
    }

    void overlayTakesTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void overlayTakesTheKeyboard()
    {
        QFETCH(int, key);
        QWidget window;
        window.resize(800, 600);
        auto *overlay = new ErrorOverlay(&window);
        overlay->setGeometry(window.rect());
        window.show();
        // Keyboard focus needs an active window, so waiting for exposure alone would not do here.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The focus is given to the overlay but expected on its retry button, so the overlay has
        // to pass it on.
        overlay->setFocus();
        QSignalSpy retry(overlay, &ErrorOverlay::retryRequested);
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->accessibleName(), QStringLiteral("重试"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QTRY_COMPARE(retry.size(), 1);
        // Tab walks on to the title strip's buttons and comes back.
        QStringList reached;
        // The names are gathered first and searched afterwards, so the order of the two buttons is
        // free and a failure prints the whole path.
        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached << QApplication::focusWidget()->accessibleName();
        }
        QVERIFY2(reached.contains(QStringLiteral("关闭")) && reached.contains(QStringLiteral("最小化")),
                 qPrintable(reached.join(QLatin1Char(' '))));
    }

    void downloadNotice_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("under way") << 0;
        QTest::newRow("saved") << 1;
        QTest::newRow("failed") << 2;
    }
    void downloadNotice()
    {
        QFETCH(int, state);
        QWidget area;
        // checkScreen() rejects a top widget with an empty name. Han characters are asked of
        // controls only, so Latin text will do here.
        area.setAccessibleName(QStringLiteral("Quillon"));
        area.resize(800, 600);
        auto *notice = new DownloadNotice(&area);
        if (state == 0)
            notice->showProgress(QStringLiteral("检查报告.docx"), 10, 100);
        else if (state == 1)
            notice->showSaved(QStringLiteral("/tmp/检查报告.docx"));
        else
            notice->showFailed(QStringLiteral("检查报告.docx"), QStringLiteral("网络连接中断"));
        // Until the area is shown it counts as invisible, and walk() would stop at the root and
        // find no control.
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QString why;
        QVERIFY2(checkScreen(QStringLiteral("下载提示"), &area, &why), qPrintable(why));
    }

    void expiredNotice()
    {
        QString why = QStringLiteral("no notice");
        bool checked = false;
        bool closedByEscape = false;
        ModalWatcher watcher([&](QWidget *widget) {
            auto *dialog = qobject_cast<QDialog *>(widget);
            if (!dialog)
                return;
            checked = checkScreen(QStringLiteral("版本已过期"), dialog, &why);
            // The button has the keyboard focus: Tab stays on it, Esc leaves.
            checked = checked && QApplication::focusWidget()
                && QApplication::focusWidget()->objectName() == QLatin1String("vBtn");
            // If checkScreen() passed, why still holds its first text, so the failure must come
            // from the focus test; a message from checkScreen() itself is kept.
            if (!checked && why == QLatin1String("no notice"))
                why = QStringLiteral("the button does not have the focus");
            // Sent whatever the checks found: a dialog left open would hold the test in its event
            // loop.
            QTest::keyClick(dialog, Qt::Key_Escape);
            closedByEscape = true;
        });
        // The checks below follow without a wait, so they count on the dialog having been answered
        // before this call returns.
        showExpiredDialog(QStringLiteral("https://dl.quillon.example/setup.exe"));
        QVERIFY(closedByEscape);
        QVERIFY2(checked, qPrintable(why));
    }

    // The proxy's sign-in: named fields and buttons, the user name field takes the
    // keyboard, Esc cancels.
    void proxyLogin()
    {
        ProxyLoginDialog dialog(QStringLiteral("proxy.example:3128"), true);
        QSignalSpy finished(&dialog, &QDialog::finished);
        // open() returns at once, unlike exec(), so the test can examine the dialog itself and
        // needs no watcher.
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QString why;
        QVERIFY2(checkScreen(QStringLiteral("代理服务器登录"), &dialog, &why), qPrintable(why));
        QTRY_VERIFY(QApplication::focusWidget()
                    && QApplication::focusWidget()->objectName() == QLatin1String("proxyUser"));
        // The key goes to the focused field, not to the dialog, so this also shows that the field
        // lets Esc through.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(finished.size(), 1);
        // The signal's first argument is the dialog's result code.
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    }

private:
    WebShellFixture m_web;
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
