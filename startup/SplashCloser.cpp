/*
 * Brings page ready, page failed and the fallback down to one signal through m_closing. The flag
 * is set before any remaining wait, so a failure during that wait changes nothing. Without
 * startClock the whole minimum is waited.
 */
#include "startup/SplashCloser.h"

#include "core/MonotonicClock.h"

SplashCloser::SplashCloser(int minimumMs, int fallbackMs, QObject *parent, MonotonicClock *clock)
    : QObject(parent)
    , m_minimumMs(minimumMs)
    , m_fallbackMs(fallbackMs)
    , m_clock(clock ? *clock : MonotonicClock::system())
{
}

void SplashCloser::startClock()
{
    m_startMs = m_clock.nowMs();
}

void SplashCloser::startFallback()
{
    m_clock.callAfter(m_fallbackMs, this, [this] { onPageReady(); });
}

qint64 SplashCloser::elapsedMs() const
{
    return m_startMs >= 0 ? m_clock.nowMs() - m_startMs : 0;
}

void SplashCloser::onPageReady()
{
    if (m_closing)
        return;
    m_closing = true;
    // Ready at 500 ms of 2000 leaves 1500 to wait; at 2300 the fade starts at once.
    const qint64 remaining = m_minimumMs - elapsedMs();
    if (remaining > 0)
        m_clock.callAfter(remaining, this, [this] { Q_EMIT fadeRequested(); });
    else
        Q_EMIT fadeRequested();
}

void SplashCloser::onPageFailed()
{
    if (m_closing)
        return;
    m_closing = true;
    Q_EMIT fadeRequested();
}
