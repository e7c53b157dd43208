#pragma once

#include "core/MonotonicClock.h"

#include <QPointer>

#include <vector>

// A clock that stands still until the test moves it: what a window or a minimum time
// counts then depends on the test alone, never on how busy the machine is.
class ManualClock final : public MonotonicClock
{
public:
    qint64 nowMs() const override { return m_nowMs; }
    void callAfter(qint64 ms, QObject *context, std::function<void()> fn, bool precise) override;

    // Moves the clock on by ms, running every callback that falls due on the way at
    // its own moment, in the order of those moments.
    void advance(qint64 ms);
    // Callbacks still waiting for their moment.
    int pendingCalls() const { return int(m_calls.size()); }

private:
    struct Call
    {
        qint64 atMs;
        quint64 order;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    std::vector<Call> m_calls;
    qint64 m_nowMs = 0;
    quint64 m_order = 0;
};
