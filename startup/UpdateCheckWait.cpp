#include "startup/UpdateCheckWait.h"

UpdateCheckWait::UpdateCheckWait(std::function<bool()> updateUnderWay, QObject *parent)
    : QObject(parent), m_updateUnderWay(std::move(updateUnderWay))
{
}

void UpdateCheckWait::start(bool waitAtAll)
{
    if (!waitAtAll)
        end(false);
}

void UpdateCheckWait::onCheckDone()
{
    end(false);
}

void UpdateCheckWait::onSplashDue()
{
    // An update under way holds the splash until it reports; nothing else does.
    if (!m_updateUnderWay())
        end(true);
}

void UpdateCheckWait::end(bool bySplash)
{
    if (m_over)
        return;
    m_over = true;
    m_endedBySplash = bySplash;
    Q_EMIT over();
}
