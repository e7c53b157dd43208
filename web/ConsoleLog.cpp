#include "web/ConsoleLog.h"

#include "core/LogText.h"
#include "core/ShellLog.h"

#include <QTimer>

ConsoleLog::ConsoleLog(const Limits &limits, QObject *parent)
    : QObject(parent)
    , m_limits(limits)
{
}

void ConsoleLog::write(const QString &message, const QString &sourceId, int lineNumber)
{
    if (m_window.isValid() && m_window.elapsed() >= m_limits.windowMs)
        endWindow();
    if (!m_window.isValid()) {
        m_window.start();
        const quint64 window = ++m_windowNumber;
        // The count of a flood is written even when the page goes quiet afterwards.
        // Precise: a coarse timer may fire early and open the next window too soon.
        QTimer::singleShot(m_limits.windowMs, Qt::PreciseTimer, this, [this, window] {
            if (window == m_windowNumber && m_window.isValid())
                endWindow();
        });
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
    m_window.invalidate();
    m_written = 0;
    m_dropped = 0;
}
