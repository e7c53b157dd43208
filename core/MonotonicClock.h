#pragma once

#include <QtGlobal>

#include <functional>

class QObject;

// Milliseconds on a monotonic clock, and callbacks at later moments on it. Rate limits,
// windows and minimum times read their time here. The process's own clock runs on
// QElapsedTimer and QTimer; a test gives one that moves only when told, so that a
// window passes without being waited out.
class MonotonicClock
{
public:
    virtual ~MonotonicClock() = default;

    virtual qint64 nowMs() const = 0;
    // Runs fn once, ms from now, unless context has gone by then. precise: never early
    // (otherwise Qt's own choice for the interval, which may fire a long one a little early).
    virtual void callAfter(qint64 ms, QObject *context, std::function<void()> fn, bool precise = false) = 0;

    // The process's clock, counted from its first use.
    static MonotonicClock &system();
};
