// Shows one start-up screen for a picture to be taken of it from outside:
//   startup_screens splash            the splash, as the client shows it at start
//   startup_screens expired <url>     the expired-version notice naming that address
// It stays until closed (the notice: its button or Escape).

#include "startup/SplashScreen.h"
#include "startup/VersionGate.h"
#include "tests/support/TestApp.h"

#include <QApplication>
#include <QString>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setOrvexAppNames();
    const QStringList arguments = app.arguments();
    const QString screen = arguments.value(1);
    if (screen == QLatin1String("splash")) {
        SplashScreen splash;
        splash.show();
        return app.exec();
    }
    if (screen == QLatin1String("expired")) {
        showExpiredDialog(arguments.value(2));
        return 0;
    }
    return 2;
}
