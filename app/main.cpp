#include "core/AppPaths.h"
#include "startup/InstalledVersionStore.h"
#include "startup/QtMessageDiscard.h"
#include "startup/SplashCloser.h"
#include "startup/SplashScreen.h"
#include "startup/UpdateCheckWait.h"
#include "startup/VersionGate.h"
#include "startup/WindowReveal.h"
#include "update/InstallRecovery.h"
#include "update/OtaUpdater.h"
#include "web/SplashTriggers.h"
#include "web/WebShellWindow.h"

#include <QApplication>

// The start-up order matters: the window's constructor starts the first load, which
// runs on behind the splash while the version gate may still end the process.
int main(int argc, char **argv)
{
    qInstallMessageHandler(discardQtMessage);
    // Qt WebEngine shares its OpenGL context with the widgets; this must precede the application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvenor"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraOrvex"));

    // Before anything reads the application folder: an install the updater could not
    // finish is made whole, and the outcome of the last one is journalled.
    InstallRecovery::runAtStartup();

    recordInstalledVersion(AppPaths::appFolder());

    SplashScreen splash;
    splash.show();
    // Painted now, before the blocking steps below.
    QCoreApplication::processEvents();

    // A handed-off update ends the process inside this wait.
    OtaUpdater updater;
    runUpdateCheckWait(updater);

    WebShellWindow window;
    window.setWindowOpacity(kHiddenWindowOpacity);
    window.setEnabled(false);
    window.show();

    runVersionGate(&splash);

    SplashCloser closer;
    closer.startClock();
    QObject::connect(&closer, &SplashCloser::fadeRequested, &splash, [&splash] { splash.fadeOut(0); });
    // The first load may have ended during the gate's wait; it counts now.
    connectSplashTriggers(&window, &closer);
    closer.startFallback();
    QObject::connect(&splash, &SplashScreen::finished, &window, [&window] { revealWindow(&window); });

    return app.exec();
}
