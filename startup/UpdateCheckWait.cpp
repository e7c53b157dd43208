#include "startup/UpdateCheckWait.h"

#include <QTimer>

UpdateCheckWait::UpdateCheckWait(std::function<bool()> updateUnderWay, int fallbackMs, QObject *parent)
    : QObject(parent), m_updateUnderWay(std::move(updateUnderWay)), m_fallbackMs(fallbackMs)
{
}

void UpdateCheckWait::start(bool waitAtAll)
{
    if (!waitAtAll) {
        end(false);
        return;
    }
    // Never cancelled: once the wait is over it fires into nothing.
    QTimer::singleShot(m_fallbackMs, this, [this] {
        if (!m_updateUnderWay())
            end(true);
    });
}

void UpdateCheckWait::onCheckDone()
{
    end(false);
}

void UpdateCheckWait::end(bool byFallback)
{
    if (m_over)
        return;
    m_over = true;
    m_endedByFallback = byFallback;
    Q_EMIT over();
}
