#include "update/RetryAfter.h"

#include <QLocale>

namespace {

// The three forms HTTP allows for a date; senders use the first. The weekday is
// left out of the reading: it adds nothing, and Qt reads a two-digit year as 19xx,
// where the weekday would not match.
QDateTime httpDate(const QString &text)
{
    static const char *const formats[] = {
        "dd MMM yyyy HH:mm:ss 'GMT'", // IMF-fixdate
        "dd-MMM-yy HH:mm:ss 'GMT'",   // obsolete RFC 850
        "MMM d HH:mm:ss yyyy",        // obsolete asctime
    };
    const QLocale c = QLocale::c();
    const QString simplified = text.simplified();
    const int comma = simplified.indexOf(QLatin1Char(','));
    const QString afterComma = comma < 0 ? QString() : simplified.mid(comma + 1).trimmed();
    const QString afterWord = simplified.section(QLatin1Char(' '), 1);
    for (int i = 0; i < 3; ++i) {
        QDateTime date = c.toDateTime(i == 2 ? afterWord : afterComma, QLatin1String(formats[i]));
        if (!date.isValid())
            continue;
        date.setTimeSpec(Qt::UTC);
        if (i == 1 && date.date().year() < 1970)
            date = date.addYears(100);
        return date;
    }
    return {};
}

} // namespace

RetryAfter RetryAfter::parse(const QByteArray &header, const QDateTime &now, qint64 capMs)
{
    RetryAfter result;
    const QByteArray value = header.trimmed();
    if (value.isEmpty())
        return result;
    bool digits = true;
    for (const char c : value)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        // Too many digits to count is simply "very long".
        const qint64 seconds = value.size() > 12 ? capMs / 1000 + 1 : value.toLongLong();
        result.m_kind = Kind::Wait;
        result.m_waitMs = qMin(seconds * 1000, capMs);
        return result;
    }
    const QDateTime date = httpDate(QString::fromLatin1(value));
    if (!date.isValid())
        return result;
    result.m_date = date;
    const qint64 ahead = now.msecsTo(date);
    if (ahead > capMs) {
        result.m_kind = Kind::ClockProblem;
        return result;
    }
    result.m_kind = Kind::Wait;
    result.m_waitMs = qMax<qint64>(ahead, 0);
    return result;
}

QByteArray RetryAfter::seconds(qint64 seconds)
{
    return QByteArray::number(seconds);
}
