#include "startup/SplashCloser.h"

#include <QTimer>

SplashCloser::SplashCloser(int minimumMs, int fallbackMs, QObject *parent)
    : QObject(parent), m_minimumMs(minimumMs), m_fallbackMs(fallbackMs)
{
}

void SplashCloser::startClock()
{
    m_clock.start();
}

void SplashCloser::startFallback()
{
    QTimer::singleShot(m_fallbackMs, this, [this] { onPageReady(); });
}

qint64 SplashCloser::elapsedMs() const
{
    return m_clock.isValid() ? m_clock.elapsed() : 0;
}

void SplashCloser::onPageReady()
{
    if (m_closing)
        return;
    m_closing = true;
    const qint64 remaining = m_minimumMs - elapsedMs();
    if (remaining > 0)
        QTimer::singleShot(int(remaining), this, [this] { Q_EMIT fadeRequested(); });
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
