#pragma once

#include <QElapsedTimer>
#include <QTest>

// Polls in real time until done() holds, at most timeoutMs. For slow observations of
// other processes: QTRY_* counts its own steps and stops early once the framework
// believes the case has failed, which these waits must not depend on.
template <typename Done>
bool waitUntil(Done done, int timeoutMs, int stepMs = 50)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(stepMs);
    }
    return true;
}
