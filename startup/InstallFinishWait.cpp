/*
 * Polls a callback on a repeating timer against a single-shot limit; both meet in end(), where the
 * first to arrive settles the result.
 */
#include "startup/InstallFinishWait.h"

#include <QTimer>

InstallFinishWait::InstallFinishWait(std::function<bool()> installUnderWay, int limitMs, int pollMs, QObject *parent)
    : QObject(parent), m_installUnderWay(std::move(installUnderWay)), m_limitMs(limitMs), m_poll(new QTimer(this))
{
    m_poll->setInterval(pollMs);
    connect(m_poll, &QTimer::timeout, this, &InstallFinishWait::poll);
}

void InstallFinishWait::start()
{
    if (!m_installUnderWay()) {
        // Emits over() from inside start(), so a listener must be connected before that call.
        end(false);
        return;
    }
    m_poll->start();
    // Never cancelled: once the wait is over it fires into nothing.
    QTimer::singleShot(m_limitMs, this, [this] { end(true); });
}

void InstallFinishWait::poll()
{
    if (!m_installUnderWay())
        end(false);
}

void InstallFinishWait::end(bool timedOut)
{
    if (m_over)
        return;
    m_over = true;
    m_timedOut = timedOut;
    m_poll->stop();
    Q_EMIT over();
}
