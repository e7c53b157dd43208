#include "startup/ProcessLocale.h"
#include "startup/QtTranslations.h"
#include "tests/support/PageProbe.h"
#include "tests/web/ModalWatcher.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/EditableContextMenuView.h"
#include "web/WebShellPage.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScreen>
#include <QTest>
#include <QTreeView>
#include <QHeaderView>

#include <clocale>
#include <cstdlib>
#include <langinfo.h>

// The page's own file input, answered through the real chooser with a Chinese file
// name, in a process started under a locale without UTF-8 (a launcher with LANG=C).
class TestFileChooserLocale : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_web.start()); }
    void init()
    {
        QVERIFY(m_web.beginCase());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_web.home()->path() + QStringLiteral("/config"));
    }
    void cleanup()
    {
        m_watcher.reset();
        m_web.endCase();
    }

    void processRunsWithUtf8()
    {
        QCOMPARE(QByteArray(nl_langinfo(CODESET)), QByteArray("UTF-8"));
        // Inherited by the engine's own processes.
        QVERIFY(QByteArray(std::getenv("LC_ALL")).endsWith(".UTF-8"));
    }

    void chineseFileNameReachesThePage_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("Chinese name") << QStringLiteral("第三章 投标报价.txt");
        QTest::newRow("Chinese folder and name") << QStringLiteral("标书/商务部分（终稿）.txt");
    }
    void chineseFileNameReachesThePage()
    {
        QFETCH(QString, name);
        QTemporaryDir folder;
        const QString path = folder.filePath(name);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("报价一览表").toUtf8());
        file.close();

        bool columnsWhole = false;
        bool onScreen = false;
        m_watcher = std::make_unique<ModalWatcher>([&path, &columnsWhole, &onScreen](QWidget *widget) {
            auto *dialog = qobject_cast<QFileDialog *>(widget);
            auto *edit = dialog ? dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) : nullptr;
            if (!edit) {
                widget->close();
                return;
            }
            // Whole on the screen, over the window.
            onScreen = dialog->screen()->availableGeometry().contains(dialog->frameGeometry());
            // Sizes, types and dates are shown whole.
            if (auto *details = dialog->findChild<QTreeView *>(QStringLiteral("treeView"))) {
                // The folder is read in the background; its rows are what must fit.
                columnsWhole = QTest::qWaitFor([details] {
                    if (details->model()->rowCount(details->rootIndex()) == 0)
                        return false;
                    for (int column = 1; column < details->header()->count(); ++column) {
                        if (details->header()->sectionSize(column)
                            < static_cast<QAbstractItemView *>(details)->sizeHintForColumn(column))
                            return false;
                    }
                    return true;
                }, 10000);
            }
            // Typed the way a user does.
            edit->setText(path);
            QTest::keyClick(edit, Qt::Key_Return);
        });
        QVERIFY(m_web.openOn("/client/pick/"));
        QSignalSpy terminated(m_web.window()->view(), &QWebEngineView::renderProcessTerminated);
        // The engine's own texts are Chinese too.
        QVERIFY(PageProbe::evaluate(m_web.window()->page(), QStringLiteral("navigator.language"))
                    .toString()
                    .startsWith(QLatin1String("zh")));
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("file")));
        // The first chooser of a process is slow to come on a busy machine, and the
        // answer waits up to 10 s for the folder's rows.
        const bool picked = PageProbe::waitForTrue(m_web.window()->page(), QStringLiteral("window.picked !== null"), 60000);
        QVERIFY2(picked, qPrintable(terminated.isEmpty() ? QStringLiteral("nothing picked; dialogs seen: %1, columns whole: %2")
                                                               .arg(m_watcher->seenCount())
                                                               .arg(columnsWhole ? "yes" : "no")
                                                         : QStringLiteral("the renderer died")));
        QCOMPARE(m_watcher->seenCount(), 1);
        QVERIFY(columnsWhole);
        QVERIFY(onScreen);
        QCOMPARE(PageProbe::evaluate(m_web.window()->page(), QStringLiteral("window.picked.name")).toString(),
                 QFileInfo(path).fileName());
        QCOMPARE(PageProbe::evaluate(m_web.window()->page(), QStringLiteral("window.picked.text")).toString(),
                 QStringLiteral("报价一览表"));
        QVERIFY(terminated.isEmpty());
    }

private:
    WebShellFixture m_web;
    std::unique_ptr<ModalWatcher> m_watcher;
};

int main(int argc, char **argv)
{
    // Started as a launcher without a UTF-8 locale would start the client.
    setenv("LANG", "C", 1);
    setenv("LC_ALL", "C", 1);
    unsetenv("LC_CTYPE");
    ensureUtf8Locale();
    QApplication app(argc, argv);
    useChineseLocale();
    TestFileChooserLocale test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_filechooserlocale.moc"
