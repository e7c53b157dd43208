#pragma once

#include <QObject>

#include <functional>

inline constexpr int kUpdateFallbackMs = 15000;

// How long the start waits for the update check before the window is revealed. The
// check and the window's first load run side by side; the splash ends only once the
// wait is over: when the check reports `startupCheckDone`, or when fallbackMs have
// passed while no update is under way. An update in progress is always waited for; one
// that is handed off ends the process before the window is revealed. `over` comes once.
class UpdateCheckWait : public QObject
{
    Q_OBJECT

public:
    // updateUnderWay: whether an update has started and is not over yet.
    explicit UpdateCheckWait(std::function<bool()> updateUnderWay, int fallbackMs = kUpdateFallbackMs,
                             QObject *parent = nullptr);

    // Arms the fallback. waitAtAll false: the start does not wait, over comes at once.
    void start(bool waitAtAll = true);
    // The check, or the update it started, has ended without a handoff.
    void onCheckDone();

    bool isOver() const { return m_over; }
    // The fallback ended the wait while the check was still going.
    bool endedByFallback() const { return m_endedByFallback; }

Q_SIGNALS:
    void over();

private:
    void end(bool byFallback);

    std::function<bool()> m_updateUnderWay;
    int m_fallbackMs;
    bool m_over = false;
    bool m_endedByFallback = false;
};
