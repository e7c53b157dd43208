#pragma once

#include <QObject>

class MonotonicClock;

// Decides when the splash starts to fade. A loaded page waits out the minimum time on
// the splash clock, a failed load does not, and the fallback ends the splash in any
// case. Only the first trigger counts; `fadeRequested` comes exactly once.
class SplashCloser : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMinimumMs = 2000;
    static constexpr int kFallbackMs = 10000;

    // clock: what the splash clock and the fallback are counted on; null: the process's clock.
    explicit SplashCloser(int minimumMs = kMinimumMs, int fallbackMs = kFallbackMs,
                          QObject *parent = nullptr, MonotonicClock *clock = nullptr);

    // Starts the splash clock the minimum time is counted on.
    void startClock();
    // Arms the fallback, which runs the ready trigger.
    void startFallback();

    void onPageReady();
    void onPageFailed();

    // Milliseconds on the splash clock.
    qint64 elapsedMs() const;

Q_SIGNALS:
    void fadeRequested();

private:
    int m_minimumMs;
    int m_fallbackMs;
    MonotonicClock &m_clock;
    qint64 m_startMs = -1; // -1 until the splash clock starts
    bool m_closing = false;
};
