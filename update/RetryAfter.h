#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// A Retry-After header of a 503 or 429 answer: a number of seconds or an HTTP date.
// The wait is clamped to `capMs`; a date further ahead than that says more about one
// of the two clocks than about the service, so it is not taken as a wait at all.
class RetryAfter
{
public:
    enum class Kind {
        None,         // no header, or one that is neither form
        Wait,         // waitMs() from now (0 for a date already past)
        ClockProblem, // a date more than the cap ahead
    };

    static RetryAfter parse(const QByteArray &header, const QDateTime &now, qint64 capMs);
    // The header as a service that wants `seconds` would send it.
    static QByteArray seconds(qint64 seconds);

    Kind kind() const { return m_kind; }
    qint64 waitMs() const { return m_waitMs; }
    // The date it named, for the journal (only for dates).
    QDateTime date() const { return m_date; }

private:
    Kind m_kind = Kind::None;
    qint64 m_waitMs = 0;
    QDateTime m_date;
};
