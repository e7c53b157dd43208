#pragma once

#include <QObject>

#include <functional>

// How long the start waits for the update check before the window is revealed. The
// check and the window's first load run side by side. The wait is over when the check
// reports `startupCheckDone`, or when the splash's own trigger has come while no update
// is under way (the manifest has not arrived, or arrived with nothing to do): a check
// still running then goes on in the background. An update already under way is waited
// for (the silent budget bounds it); one that is handed off ends the process before the
// window is revealed. `over` comes once.
class UpdateCheckWait : public QObject
{
    Q_OBJECT

public:
    // updateUnderWay: whether an update has been decided and is not over yet.
    explicit UpdateCheckWait(std::function<bool()> updateUnderWay, QObject *parent = nullptr);

    // waitAtAll false: the start does not wait, over comes at once.
    void start(bool waitAtAll = true);
    // The check, or the update it started, has ended without a handoff.
    void onCheckDone();
    // The splash would end now (page ready after its minimum, page failed, its fallback).
    void onSplashDue();

    bool isOver() const { return m_over; }
    // The splash ended the wait while the check was still going.
    bool endedBySplash() const { return m_endedBySplash; }

Q_SIGNALS:
    void over();

private:
    void end(bool bySplash);

    std::function<bool()> m_updateUnderWay;
    bool m_over = false;
    bool m_endedBySplash = false;
};
