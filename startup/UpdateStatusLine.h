#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class SplashScreen;

// Tells the user of a long update on the splash: once the update has been at work
// for a while, a line "正在更新…" with the share of its bytes that has arrived. A start
// without an update never waits for it and never shows it.
class UpdateStatusLine : public QObject
{
    Q_OBJECT

public:
    struct Bytes
    {
        qint64 arrived = 0;
        qint64 due = 0; // 0 while not known
    };

    struct Timings
    {
        int delayMs = 3000; // quiet work before the line shows
        int pollMs = 250;
    };

    // busy: whether an update is under way; bytes: how far it has come.
    UpdateStatusLine(SplashScreen *splash, std::function<bool()> busy, std::function<Bytes()> bytes);
    UpdateStatusLine(SplashScreen *splash, std::function<bool()> busy, std::function<Bytes()> bytes,
                     const Timings &timings, QObject *parent = nullptr);

    // From the start of the update work.
    void start();
    // The work is over (or the splash goes on without it): the line goes.
    void stop();

    static QString text(const Bytes &bytes);

private:
    void refresh();

    QPointer<SplashScreen> m_splash;
    std::function<bool()> m_busy;
    std::function<Bytes()> m_bytes;
    Timings m_timings;
    QTimer m_delay;
    QTimer m_poll;
};
