#pragma once

#include <QObject>

#include <functional>

class QTimer;

// Waits, without blocking, until an updater at work on the installation has let it go:
// `installUnderWay` is asked every pollMs, and `over` comes once it answers false or
// when limitMs have passed (timedOut() then says so). `over` comes once.
class InstallFinishWait : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollMs = 100;
    // An install and its health check take seconds; a stuck updater does not hold the start longer.
    static constexpr int kLimitMs = 20000;

    explicit InstallFinishWait(std::function<bool()> installUnderWay, int limitMs = kLimitMs, int pollMs = kPollMs,
                               QObject *parent = nullptr);

    void start();
    bool isOver() const { return m_over; }
    bool timedOut() const { return m_timedOut; }

Q_SIGNALS:
    void over();

private:
    void poll();
    void end(bool timedOut);

    std::function<bool()> m_installUnderWay;
    int m_limitMs;
    QTimer *m_poll;
    bool m_over = false;
    bool m_timedOut = false;
};
