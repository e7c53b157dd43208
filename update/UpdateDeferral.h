#pragma once

#include <QString>
#include <QtGlobal>

// When the next start may ask for an update again. Two things defer it: a service that
// answered 503/429 with Retry-After (its own time), and attempts that failed for reasons
// that are not the version's (network, service, time-out), which back off across starts:
// 1 h after the first, doubling to 24 h, each drawn within ±50 % so that the clients a
// failure hit together do not come back together. Pure: the time and the random draw are
// the caller's, so the client and the rollout simulator run the very same rules.
class UpdateDeferral
{
public:
    struct Policy
    {
        qint64 backoffFirstMs = 3600LL * 1000;
        qint64 backoffLimitMs = 24 * 3600LL * 1000;
        // The longest Retry-After taken, and how far ahead a date may lie.
        qint64 retryAfterLimitMs = 24 * 3600LL * 1000;
    };

    enum class Cause {
        None,
        RetryAfter,
        Backoff,
    };

    UpdateDeferral() = default;
    UpdateDeferral(qint64 untilMs, Cause cause, int failures);

    // The back-off before the next try after `failures` failures in a row; `unit` is a
    // uniform draw from [0, 1).
    static qint64 backoffMs(int failures, double unit, const Policy &policy);
    // After one more failure that is not the version's.
    static UpdateDeferral afterFailure(qint64 nowMs, int previousFailures, double unit, const Policy &policy);
    // After a Retry-After of waitMs; the failure streak is kept as it was.
    static UpdateDeferral afterRetryAfter(qint64 nowMs, qint64 waitMs, int failures, const Policy &policy);

    // True while a start at nowMs must make no request. A time further ahead than any
    // deferral can reach means the clock was set back: it no longer holds.
    bool holdsAt(qint64 nowMs, const Policy &policy) const;

    qint64 untilMs() const { return m_untilMs; }
    Cause cause() const { return m_cause; }
    int failures() const { return m_failures; }
    bool isNone() const { return m_cause == Cause::None && m_failures == 0; }

    static QString causeName(Cause cause);
    static Cause causeFromName(const QString &name);

private:
    qint64 m_untilMs = 0;
    Cause m_cause = Cause::None;
    int m_failures = 0;
};
