/*
 * Picks one job's events out of the list that a concrete client supplies through events(), and
 * builds the wait for a job's end on the same filter.
 */
#include "tests/layout/LayoutClient.h"

#include <QTest>

namespace {

QList<QVariantList> eventsOf(const QList<QVariantList> &events, const QString &kind, const QString &jobId)
{
    QList<QVariantList> picked;
    for (const QVariantList &event : events) {
        if (event.value(0).toString() == kind && event.value(1).toString() == jobId)
            picked << event;
    }
    return picked;
}

} // namespace

QList<QVariantList> LayoutClient::finishedEvents(const QString &jobId)
{
    return eventsOf(events(), QStringLiteral("finished"), jobId);
}

QList<QVariantList> LayoutClient::stageEvents(const QString &jobId)
{
    return eventsOf(events(), QStringLiteral("stage"), jobId);
}

bool LayoutClient::waitFinished(const QString &jobId, int timeoutMs)
{
    // qWaitFor keeps the event loop running between checks, so signals can still arrive; an event
    // already recorded ends the wait at once.
    return QTest::qWaitFor([&] { return !finishedEvents(jobId).isEmpty(); }, timeoutMs);
}
