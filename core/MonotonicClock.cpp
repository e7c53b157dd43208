#include "core/MonotonicClock.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

class SystemClock final : public MonotonicClock
{
public:
    SystemClock() { m_clock.start(); }

    qint64 nowMs() const override { return m_clock.elapsed(); }

    void callAfter(qint64 ms, QObject *context, std::function<void()> fn, Qt::TimerType type) override
    {
        QTimer::singleShot(int(ms), type, context, std::move(fn));
    }

private:
    QElapsedTimer m_clock;
};

} // namespace

MonotonicClock &MonotonicClock::system()
{
    static SystemClock clock;
    return clock;
}
