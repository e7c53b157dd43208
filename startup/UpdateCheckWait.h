#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

inline constexpr int kUpdateFallbackMs = 15000;

// Runs the updater's start-up check and waits in a local event loop until it reports
// `startupCheckDone`, or until fallbackMs have passed while no update is under way.
// An update in progress is always waited for; one that is handed off ends the process
// inside this wait. Updater: startupCheck(), isBusy() and the signal startupCheckDone().
template <typename Updater>
void runUpdateCheckWait(Updater &updater, int fallbackMs = kUpdateFallbackMs)
{
    QEventLoop wait;
    bool over = false;
    QObject::connect(&updater, &Updater::startupCheckDone, &wait, [&over, &wait] {
        over = true;
        wait.quit();
    });
    // Never cancelled: it dies with the loop, and once the wait is over nothing is left to end.
    QTimer::singleShot(fallbackMs, &wait, [&updater, &over, &wait] {
        if (updater.isBusy())
            return;
        over = true;
        wait.quit();
    });
    // The check may report before it returns; then the loop is never entered.
    updater.startupCheck();
    if (!over)
        wait.exec();
}
