#pragma once

#include <QObject>
#include <QString>

class MonotonicClock;

// Copies the web UI's console output into the shell log as "[js]" lines, at most
// maxLines per window of windowMs counted from the window's first line. What comes
// beyond is dropped and counted; when the window is over one line says how many. A
// console flood therefore cannot rotate the rest of the diagnostics out of the log.
class ConsoleLog : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int maxLines = 200;
        int windowMs = 10000;
        // What the window is counted on; null: the process's clock.
        MonotonicClock *clock = nullptr;
    };

    explicit ConsoleLog(const Limits &limits, QObject *parent = nullptr);

    void write(const QString &message, const QString &sourceId, int lineNumber);

private:
    void endWindow();

    Limits m_limits;
    MonotonicClock &m_clock;
    qint64 m_windowStartMs = -1; // -1 while no window is open
    int m_written = 0;
    int m_dropped = 0;
    quint64 m_windowNumber = 0;
};
