#include "core/AppPaths.h"
#include "core/ShellLog.h"
#include "startup/HandOverJob.h"
#include "startup/InstallFinishWait.h"
#include "startup/InstalledVersionStore.h"
#include "startup/PortalFileChooser.h"
#include "startup/ProcessLocale.h"
#include "startup/QtTranslations.h"
#include "startup/QtMessageDiscard.h"
#include "startup/SingleClient.h"
#include "startup/SplashCloser.h"
#include "startup/SplashScreen.h"
#include "startup/UpdateCheckWait.h"
#include "startup/UpdateStatusLine.h"
#include "startup/VersionGate.h"
#include "startup/WindowRaise.h"
#include "startup/WindowReveal.h"
#include "update/InstallRecovery.h"
#include "update/OtaUpdater.h"
#include "web/SplashTriggers.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>

namespace {

// A second start of this user's client: the running one raises its window, and this
// process ends without touching the profile or the update files.
int handOverToRunningClient(QApplication &app, const QString &channelName)
{
    HandOverJob handOver(channelName);
    QObject::connect(&handOver, &Job::done, &app, [&handOver] {
        if (!handOver.result().succeeded())
            appendShellLog(QStringLiteral("[single] the running client did not answer the hand-over (%1, %2 ms)")
                               .arg(handOver.result().code == int(HandOverJob::Error::NotOurs)
                                        ? QStringLiteral("channel not this user's")
                                        : QStringLiteral("no answer"))
                               .arg(handOver.elapsedMs()));
        QCoreApplication::exit(0);
    });
    handOver.start();
    if (!handOver.isFinished())
        app.exec();
    return 0;
}

// An updater is replacing the installation's files: nothing may read them yet. The start
// waits behind the splash (raised for a second start meanwhile) until the updater lets
// the folder go; true: the program now installed is started in this one's place.
bool waitForTheUpdater(QApplication &app, SingleClient &single)
{
    // Asked before the file can be replaced under this process; Qt keeps the answer.
    const QString program = QCoreApplication::applicationFilePath();
    appendShellLog(QStringLiteral("[single] an update is being installed: waiting for it behind the splash"));
    SplashScreen splash;
    QObject::connect(&single, &SingleClient::raiseRequested, &splash, [&splash] { raiseToFront(&splash); });
    splash.show();
    InstallFinishWait wait([] { return InstallRecovery::installUnderWay(AppPaths::appFolder()); });
    QObject::connect(&wait, &InstallFinishWait::over, &app, [] { QCoreApplication::exit(0); });
    wait.start();
    if (!wait.isOver())
        app.exec();
    if (wait.timedOut()) {
        // A stuck updater does not keep the user out: the start goes on as it is.
        appendShellLog(QStringLiteral("[single] the install is still under way after %1 s: going on")
                           .arg(InstallFinishWait::kLimitMs / 1000));
        return false;
    }
    appendShellLog(QStringLiteral("[single] the install has ended: starting the program now installed"));
    // The program started next is the client, not a second start of this one.
    single.release();
    QProcess::startDetached(program, {}, AppPaths::appFolder());
    return true;
}

} // namespace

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

    // One client per user and session, before anything reads the profile or the
    // installation: a later start hands over to the first.
    SingleClient single;
    const SingleClient::Role role = single.claim(AppPaths::appDataFolder());
    if (role == SingleClient::Role::Second)
        return handOverToRunningClient(app, single.channelName());
    if (!single.problem().isEmpty())
        appendShellLog(QStringLiteral("[single] %1").arg(single.problem()));
    if (role == SingleClient::Role::Holder && InstallRecovery::installUnderWay(AppPaths::appFolder())
        && waitForTheUpdater(app, single))
        return 0;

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
    // A second start asks for the client: the splash comes up while there is one, then
    // the main window. Connected before any event is processed, so that no ask is lost.
    QPointer<QWidget> mainWindow;
    QObject::connect(&single, &SingleClient::raiseRequested, &splash, [&splash, &mainWindow] {
        appendShellLog(QStringLiteral("[single] a second start: window raised"));
        raiseToFront(splash.isVisible() || !mainWindow ? static_cast<QWidget *>(&splash) : mainWindow.data());
    });
    splash.show();
    // Painted now, before the blocking steps below.
    QCoreApplication::processEvents();

    // The check runs beside the window's first load. An update decided before the splash
    // ends is waited for and handed off before the window is revealed; a check still
    // running when the splash would end does not hold it. Once the wait is over, the
    // update goes on in the background as far as staging only. After a slow check the
    // start does not wait at all.
    OtaUpdater updater;
    UpdateStatusLine updateLine(
        &splash, [&updater] { return updater.isBusy(); },
        [&updater] { return UpdateStatusLine::Bytes{updater.bytesArrived(), updater.bytesDue()}; });
    UpdateCheckWait updateWait([&updater] { return updater.isBusy(); });
    QObject::connect(&updater, &OtaUpdater::startupCheckDone, &updateWait, &UpdateCheckWait::onCheckDone);
    QObject::connect(&updateWait, &UpdateCheckWait::over, &updater, [&updater, &updateLine] {
        updateLine.stop();
        updater.continueInBackground();
    });
    // Update work is the lock holder's alone.
    const bool updates = role == SingleClient::Role::Holder;
    const bool waitForCheck = updates && !updater.lastCheckWasSlow();
    updateLine.start();
    updateWait.start(waitForCheck);
    if (updates)
        updater.startupCheck();
    // A release staged at an earlier start is being installed: no window for this one.
    if (updater.isHandingOff())
        return app.exec();

    // Before the window exists: an expired version shows its notice and nothing else.
    runVersionGate(&splash);

    WebShellWindow window;
    holdWindowHidden(&window);
    mainWindow = &window;

    SplashCloser closer;
    closer.startClock();
    // The splash fades when its own trigger has come and the update wait is over.
    bool fadeDue = false;
    QObject::connect(&closer, &SplashCloser::fadeRequested, &splash, [&splash, &updateWait, &fadeDue] {
        fadeDue = true;
        if (updateWait.isOver())
            splash.fadeOut(0);
        else
            updateWait.onSplashDue(); // over, unless an update is under way, fades it
    });
    QObject::connect(&updateWait, &UpdateCheckWait::over, &splash, [&splash, &fadeDue] {
        if (fadeDue)
            splash.fadeOut(0);
    });
    // A first load that has already ended counts too.
    connectSplashTriggers(&window, &closer);
    closer.startFallback();
    QObject::connect(&splash, &SplashScreen::finished, &window, [&window] { revealWindow(&window); });

    return app.exec();
}
