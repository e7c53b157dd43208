/*
 * Keeps waiting callbacks in an unsorted list and runs the due ones from advance(), in its
 * caller's thread, with the time set to each one's own moment.
 */
#include "tests/support/ManualClock.h"

#include <algorithm>

void ManualClock::callAfter(qint64 ms, QObject *context, std::function<void()> fn, bool)
{
    m_calls.push_back({m_nowMs + std::max<qint64>(ms, 0), m_order++, context, std::move(fn)});
}

void ManualClock::advance(qint64 ms)
{
    const qint64 target = m_nowMs + ms;
    for (;;) {
        // A callback may add calls of its own: look again after each one.
        const auto next = std::min_element(m_calls.begin(), m_calls.end(), [](const Call &a, const Call &b) {
            return a.atMs != b.atMs ? a.atMs < b.atMs : a.order < b.order;
        });
        if (next == m_calls.end() || next->atMs > target)
            break;
        // Taken out of the list before it runs, since the callback may call callAfter() and make
        // the vector move its storage.
        Call call = std::move(*next);
        m_calls.erase(next);
        m_nowMs = call.atMs;
        if (call.context)
            call.fn();
    }
    m_nowMs = target;
}
