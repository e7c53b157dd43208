/*
 * Ends a child process by closing its input and, failing that, killing it, with a wait of at most
 * waitMs after each step.
 */
#include "tests/support/HelperProcess.h"

#include <QProcess>

void endHelperProcess(QProcess *&process, int waitMs)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->closeWriteChannel();
        if (!process->waitForFinished(waitMs)) {
            process->kill();
            process->waitForFinished(waitMs);
        }
    }
    delete process;
    process = nullptr;
}
