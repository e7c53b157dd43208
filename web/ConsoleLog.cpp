#include "web/ConsoleLog.h"

#include "core/LogText.h"
#include "core/MonotonicClock.h"
#include "core/ShellLog.h"

ConsoleLog::ConsoleLog(const Limits &limits, QObject *parent)
    : QObject(parent)
    , m_limits(limits)
    , m_clock(limits.clock ? *limits.clock : MonotonicClock::system())
{
}

void ConsoleLog::write(const QString &message, const QString &sourceId, int lineNumber)
{
    if (m_windowStartMs >= 0 && m_clock.nowMs() - m_windowStartMs >= m_limits.windowMs)
        endWindow();
    if (m_windowStartMs < 0) {
        m_windowStartMs = m_clock.nowMs();
        const quint64 window = ++m_windowNumber;
        // The count of a flood is written even when the page goes quiet afterwards.
        // Precise: a coarse timer may fire early and open the next window too soon.
        m_clock.callAfter(m_limits.windowMs, this, [this, window] {
            if (window == m_windowNumber && m_windowStartMs >= 0)
                endWindow();
        }, true);
    }
    if (m_written >= m_limits.maxLines) {
        ++m_dropped;
        return;
    }
    ++m_written;
    // One arg() call: a message or address may itself hold "%1"-like text.
    appendShellLog(QStringLiteral("[js] %1 (%2:%3)")
                       .arg(logTextWithAddresses(message), logAddress(sourceId), QString::number(lineNumber)));
}

void ConsoleLog::endWindow()
{
    if (m_dropped > 0) {
        appendShellLog(QStringLiteral("[js] %1 console lines dropped (over %2 in %3 ms)")
                           .arg(QString::number(m_dropped), QString::number(m_limits.maxLines),
                                QString::number(m_limits.windowMs)));
    }
    m_windowStartMs = -1;
    m_written = 0;
    m_dropped = 0;
}
