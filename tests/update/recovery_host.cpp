// The client's recovery step on its own, for tests that kill the process while it waits
// for the updater: recovery_host <application folder>. Prints "waiting" once the updater
// runs from its copy (its id written beside it), then waits as the start does.

#include "core/AppPaths.h"
#include "tests/support/TestApp.h"
#include "update/InstallRecovery.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    if (argc != 2)
        return 2;
    const InstallRecovery::Outcome outcome =
        InstallRecovery::recoverUnfinishedInstall(QString::fromLocal8Bit(argv[1]), AppPaths::tempFolder());
    return int(outcome) + 10;
}
