/*
 * Checks the client's Chinese dialog texts and its choice of a platform theme for the desktop's
 * file chooser. The first test installs the translations on the running application, opens a real
 * modal QFileDialog and reads the words off its child widgets. The second feeds portalThemeFor a
 * table of desktop conditions as plain values, so those rows need no session bus or portal on the
 * machine.
 */
#include "startup/PortalFileChooser.h"
#include "startup/QtTranslations.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// How the client meets the desktop it runs on: Qt's own texts in Chinese, and the
// desktop's file chooser where it has one.
class TestDesktopIntegration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void qtDialogsSpeakChinese()
    {
        if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm")))
            QSKIP("Qt's Chinese translations are not installed (qt6-translations-l10n)");
        QCOMPARE(installQtTranslations(*qApp), 2);

        // Qt's own file dialog, as the page's file input and downloads show it.
        QStringList texts;
        // Queued before exec(), which blocks: the timer fires inside the dialog's own event loop,
        // once it is the active modal widget.
        QTimer::singleShot(0, this, [&texts] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (const char *name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                if (auto *label = dialog->findChild<QLabel *>(QLatin1String(name)))
                    texts << label->text();
            if (auto *buttons = dialog->findChild<QDialogButtonBox *>())
                for (QAbstractButton *button : buttons->buttons())
                    texts << button->text();
            // Ends the exec() below; without it the test would hang there.
            dialog->reject();
        });
        QFileDialog dialog(nullptr, QStringLiteral("选择文件"));
        // A native dialog would not have the child widgets that the timer looks up by name.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.exec();
        // A label that is not found adds nothing, and an empty list would pass the absence checks
        // that follow.
        QVERIFY2(texts.size() >= 4, qPrintable(texts.join(QLatin1Char('|'))));
        for (const char *english : {"Look in:", "File name:", "Files of type:", "&Open", "Cancel"})
            QVERIFY2(!texts.contains(QLatin1String(english)), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(texts.contains(QStringLiteral("取消")), qPrintable(texts.join(QLatin1Char('|'))));

        // The dialog's type column, which Qt's catalogue leaves in English.
        QCOMPARE(QAbstractFileIconProvider().type(QFileInfo(QDir::tempPath())), QStringLiteral("文件夹"));
    }

    void portalChooserWhereTheDesktopRunsOne_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("bus");
        QTest::addColumn<bool>("portal");
        QTest::addColumn<bool>("plugin");
        QTest::addColumn<QString>("theme");
        // The one row that expects a theme; each later row changes a single input of it, so a
        // failing row names the condition at fault.
        QTest::newRow("desktop with a portal") << "" << true << true << true << "xdgdesktopportal";
        QTest::newRow("theme chosen by the desktop") << "gtk3" << true << true << true << "";
        QTest::newRow("no session bus") << "" << false << true << true << "";
        QTest::newRow("no portal") << "" << true << false << true << "";
        QTest::newRow("Qt's portal theme missing") << "" << true << true << false << "";
    }
    void portalChooserWhereTheDesktopRunsOne()
    {
        QFETCH(QString, given);
        QFETCH(bool, bus);
        QFETCH(bool, portal);
        QFETCH(bool, plugin);
        QFETCH(QString, theme);
        // The braces fill by position, and swapping two of the three bools would still compile.
        QCOMPARE(portalThemeFor({given, bus, portal, plugin}), theme);
    }
};

QTEST_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"
