/*
 * Computes until when starts must hold off: afterFailure() or afterRetryAfter() builds the value,
 * and holdsAt() tests it later. The failure count carries the back-off across starts, so the
 * caller must pass the previous count back in.
 */
#include "update/UpdateDeferral.h"

UpdateDeferral::UpdateDeferral(qint64 untilMs, Cause cause, int failures)
    : m_untilMs(untilMs)
    , m_cause(cause)
    , m_failures(qMax(failures, 0))
{
}

qint64 UpdateDeferral::backoffMs(int failures, double unit, const Policy &policy)
{
    qint64 base = policy.backoffFirstMs;
    // Doubling stops once the limit is reached, so a long streak cannot overflow. With the
    // defaults, 6 failures give 1, 2, 4, 8, 16, 32 h, cut to 24 h; the draw then spreads that over
    // 12 to 36 h.
    for (int i = 1; i < failures && base < policy.backoffLimitMs; ++i)
        base *= 2;
    base = qMin(base, policy.backoffLimitMs);
    const double u = qBound(0.0, unit, 1.0);
    return qint64(double(base) * (0.5 + u));
}

UpdateDeferral UpdateDeferral::afterFailure(qint64 nowMs, int previousFailures, double unit, const Policy &policy)
{
    const int failures = qMax(previousFailures, 0) + 1;
    return UpdateDeferral(nowMs + backoffMs(failures, unit, policy), Cause::Backoff, failures);
}

UpdateDeferral UpdateDeferral::afterRetryAfter(qint64 nowMs, qint64 waitMs, int failures, const Policy &policy)
{
    return UpdateDeferral(nowMs + qBound<qint64>(0, waitMs, policy.retryAfterLimitMs), Cause::RetryAfter, failures);
}

bool UpdateDeferral::holdsAt(qint64 nowMs, const Policy &policy) const
{
    if (m_cause == Cause::None || nowMs >= m_untilMs)
        return false;
    // The spread can lift a back-off to one and a half times its limit, so the defaults reach 36
    // h, not 24 h.
    const qint64 reach = qMax(policy.retryAfterLimitMs, policy.backoffLimitMs + policy.backoffLimitMs / 2);
    return m_untilMs - nowMs <= reach;
}

QString UpdateDeferral::causeName(Cause cause)
{
    switch (cause) {
    case Cause::RetryAfter:
        return QStringLiteral("retry-after");
    case Cause::Backoff:
        return QStringLiteral("back-off");
    case Cause::None:
        break;
    }
    return QString();
}

UpdateDeferral::Cause UpdateDeferral::causeFromName(const QString &name)
{
    if (name == QLatin1String("retry-after"))
        return Cause::RetryAfter;
    if (name == QLatin1String("back-off"))
        return Cause::Backoff;
    return Cause::None;
}
