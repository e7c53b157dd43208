/*
 * Runs two timers in turn: a single-shot delay, whose end refreshes the line and starts the
 * repeating poll. Each refresh asks the callbacks afresh and rewrites the splash text, empty when
 * no update is at work. stop halts both timers and clears the text; start can then begin the delay
 * again.
 */
#include "startup/UpdateStatusLine.h"

#include "startup/SplashScreen.h"

#include <algorithm>

UpdateStatusLine::UpdateStatusLine(SplashScreen *splash, std::function<bool()> busy, std::function<Bytes()> bytes)
    : UpdateStatusLine(splash, std::move(busy), std::move(bytes), Timings())
{
}

UpdateStatusLine::UpdateStatusLine(SplashScreen *splash, std::function<bool()> busy, std::function<Bytes()> bytes,
                                   const Timings &timings, QObject *parent)
    : QObject(parent), m_splash(splash), m_busy(std::move(busy)), m_bytes(std::move(bytes)), m_timings(timings)
{
    m_delay.setSingleShot(true);
    m_delay.setInterval(m_timings.delayMs);
    m_poll.setInterval(m_timings.pollMs);
    connect(&m_delay, &QTimer::timeout, this, [this] {
        // Done now, as the poll's first tick comes only pollMs later.
        refresh();
        m_poll.start();
    });
    connect(&m_poll, &QTimer::timeout, this, &UpdateStatusLine::refresh);
}

void UpdateStatusLine::start()
{
    m_delay.start();
}

void UpdateStatusLine::stop()
{
    m_delay.stop();
    m_poll.stop();
    if (m_splash)
        m_splash->setStatusText(QString());
}

QString UpdateStatusLine::text(const Bytes &bytes)
{
    const QString line = QStringLiteral("正在更新…");
    if (bytes.due <= 0)
        return line;
    // Whole percents, rounded down: 3 of 8 bytes gives 37; more than due stays at 100.
    const qint64 percent = std::clamp<qint64>(bytes.arrived * 100 / bytes.due, 0, 100);
    return line + QStringLiteral(" %1%").arg(percent);
}

void UpdateStatusLine::refresh()
{
    if (!m_splash)
        return;
    // Only an update at work is told of; the check alone stays silent.
    m_splash->setStatusText(m_busy() ? text(m_bytes()) : QString());
}
