// The shell's update start-up on its own: builds the application object with the
// product's names, creates the update controller, runs its start-up check and keeps
// the event loop going, as the entry point does. Tests copy this program into an
// application folder of their own, so the controller finds its updater, its files
// and its staging folder exactly where the product would.
//
// Options (time constants shortened for tests): --silent-ms N, --file-retry-ms N,
// --package-retry-ms N, --file-timeout-ms N, --package-timeout-ms N, --exit-ms N,
// --linger-ms N (how long to go on after the first startupCheckDone).
//
// Standard output: "startupCheckDone" for every emission. Exit code 3
// after startupCheckDone and the linger time, 4 when nothing ended within a minute;
// a handoff ends the process itself (code 0).

#include "OtaUpdater.h"
#include "TestApp.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();

    QHash<QString, int> options;
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2)
        options.insert(arguments.at(i), arguments.at(i + 1).toInt());

    OtaUpdater updater;
    if (options.contains(QStringLiteral("--silent-ms")))
        updater.setSilentTimeoutForTest(options.value(QStringLiteral("--silent-ms")));
    updater.setRetryPausesForTest(options.value(QStringLiteral("--file-retry-ms"), 1500),
                                  options.value(QStringLiteral("--package-retry-ms"), 2000));
    updater.setTransferTimeoutsForTest(options.value(QStringLiteral("--file-timeout-ms"), 30000),
                                       options.value(QStringLiteral("--package-timeout-ms"), 60000));
    updater.setExitDelayForTest(options.value(QStringLiteral("--exit-ms"), 600));

    const int linger = options.value(QStringLiteral("--linger-ms"), 0);
    int emitted = 0;
    QObject::connect(&updater, &OtaUpdater::startupCheckDone, &app, [&] {
        std::printf("startupCheckDone\n");
        std::fflush(stdout);
        if (++emitted == 1)
            QTimer::singleShot(linger, &app, [] { QCoreApplication::exit(3); });
    });
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); });

    updater.startupCheck();
    return app.exec();
}
