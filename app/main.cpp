#include "core/AppPaths.h"
#include "startup/InstalledVersionStore.h"
#include "startup/PortalFileChooser.h"
#include "startup/ProcessLocale.h"
#include "startup/QtTranslations.h"
#include "startup/QtMessageDiscard.h"
#include "startup/SplashCloser.h"
#include "startup/SplashScreen.h"
#include "startup/UpdateCheckWait.h"
#include "startup/UpdateStatusLine.h"
#include "startup/VersionGate.h"
#include "startup/WindowReveal.h"
#include "update/InstallRecovery.h"
#include "update/OtaUpdater.h"
#include "web/SplashTriggers.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QProcess>

// The start-up order matters: the version gate may end the process before the window
// exists; the window's constructor starts the first load, which runs on behind the splash.
int main(int argc, char **argv)
{
    qInstallMessageHandler(discardQtMessage);
    ensureUtf8Locale();
    preferPortalFileChooser();
    // Qt WebEngine shares its OpenGL context with the widgets; this must precede the application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvenor"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraOrvex"));
    // Ties the windows to the installed desktop entry (Wayland's application id).
    QGuiApplication::setDesktopFileName(QStringLiteral("quillon"));
    useChineseLocale();
    installQtTranslations(app);

    // Before anything reads the application folder: an install the updater could not
    // finish is made whole, and the outcome of the last one is journalled.
    if (InstallRecovery::runAtStartup()) {
        // This process runs the version that was just undone; the program put back
        // starts in its place.
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {}, AppPaths::appFolder());
        return 0;
    }

    recordInstalledVersion(AppPaths::appFolder());

    SplashScreen splash;
    splash.show();
    // Painted now, before the blocking steps below.
    QCoreApplication::processEvents();

    // A handed-off update ends the process inside this wait. An update that takes its
    // time says so on the splash.
    OtaUpdater updater;
    UpdateStatusLine updateLine(
        &splash, [&updater] { return updater.isBusy(); },
        [&updater] { return UpdateStatusLine::Bytes{updater.bytesArrived(), updater.bytesDue()}; });
    updateLine.start();
    runUpdateCheckWait(updater);
    updateLine.stop();

    // Before the window exists: an expired version shows its notice and nothing else.
    runVersionGate(&splash);

    WebShellWindow window;
    holdWindowHidden(&window);

    SplashCloser closer;
    closer.startClock();
    QObject::connect(&closer, &SplashCloser::fadeRequested, &splash, [&splash] { splash.fadeOut(0); });
    // A first load that has already ended counts too.
    connectSplashTriggers(&window, &closer);
    closer.startFallback();
    QObject::connect(&splash, &SplashScreen::finished, &window, [&window] { revealWindow(&window); });

    return app.exec();
}
