// A client of its own for the tests of what a killed client leaves: starts the kept
// office the way a client's first layout job does, prints the office's process id
// and its profile folder on one line, and lives until it is ended.

#include "layout/OfficeProcess.h"
#include "layout/OfficeRunner.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The client's names: its per-user folders, the office profiles among them, are the client's.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvenor"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraOrvex"));
    OfficeProcess office(OfficeRunner::programResource());
    if (!office.ensureRunning(OfficeProcess::findOffice()))
        return 1;
    std::printf("%lld %s\n", static_cast<long long>(office.processId()), qPrintable(office.profileDir()));
    std::fflush(stdout);
    return app.exec();
}
