/*
 * Backs the abstract clock with Qt timers. The callbacks need a running event loop in the context
 * object's thread, and Qt drops them when that object is destroyed.
 */
#include "core/MonotonicClock.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

class SystemClock final : public MonotonicClock
{
public:
    SystemClock() { m_clock.start(); }

    qint64 nowMs() const override { return m_clock.elapsed(); }

    void callAfter(qint64 ms, QObject *context, std::function<void()> fn, bool precise) override
    {
        if (precise)
            QTimer::singleShot(int(ms), Qt::PreciseTimer, context, std::move(fn));
        else
            QTimer::singleShot(int(ms), context, std::move(fn));
    }

private:
    QElapsedTimer m_clock;
};

} // namespace

MonotonicClock &MonotonicClock::system()
{
    // Built on the first call, which is also when its count starts.
    static SystemClock clock;
    return clock;
}
