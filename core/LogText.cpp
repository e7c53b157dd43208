/*
 * Turns outside text into a bounded piece of a log line. Addresses pass through cleanAddress,
 * which splits the string by hand into scheme, authority, query and fragment, drops the user-info,
 * masks parameter values and joins the pieces again. cutText comes last and escapes, counts and
 * cuts in one pass. Cleaning has to precede the cut: a cut ahead of the "@" would leave the
 * user-info unrecognised.
 */
#include "core/LogText.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const QLatin1String kMasked("***");

bool isCredentialName(const QString &encodedName)
{
    static const QStringList names{
        QStringLiteral("token"),   QStringLiteral("access_token"), QStringLiteral("refresh_token"),
        QStringLiteral("password"), QStringLiteral("passwd"),      QStringLiteral("pwd"),
        QStringLiteral("secret"),  QStringLiteral("key"),          QStringLiteral("api_key"),
        QStringLiteral("apikey"),  QStringLiteral("sig"),          QStringLiteral("signature"),
        QStringLiteral("auth"),    QStringLiteral("session"),      QStringLiteral("sid"),
        QStringLiteral("code")};
    // "%74oken" is "token" to the server that reads it.
    const QString name = QUrl::fromPercentEncoding(encodedName.toUtf8()).trimmed();
    // The whole decoded name has to match, in any case: "Token" is masked, "tokens" is not.
    return names.contains(name, Qt::CaseInsensitive);
}

// "a=1&token=x" → "a=1&token=***".
QString maskParameters(const QString &parameters)
{
    // Split and joined on "&" alone, so the order and any empty pairs survive.
    QStringList pairs = parameters.split(QLatin1Char('&'));
    for (QString &pair : pairs) {
        // The first "=" ends the name, so "sig=a=b" becomes "sig=***". A pair without a name or
        // without a value stays as it is.
        const int equals = pair.indexOf(QLatin1Char('='));
        if (equals > 0 && equals + 1 < pair.size() && isCredentialName(pair.left(equals)))
            pair = pair.left(equals + 1) + kMasked;
    }
    return pairs.join(QLatin1Char('&'));
}

int schemeEnd(const QString &text)
{
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
    if (text.isEmpty() || !(text.at(0).isLetter() && text.at(0).unicode() < 0x80))
        return -1;
    for (int i = 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(':'))
            return i;
        const bool allowed = c.unicode() < 0x80
            && (c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.'));
        if (!allowed)
            return -1;
    }
    return -1;
}

// Declared ahead because this function and cleanCustomSchemeTarget call each other.
QString cleanAddress(const QString &address, int depth);

// "vlopen://" + percent-encoded target: the target is an address of its own.
QString cleanCustomSchemeTarget(const QString &address, int colon, int depth)
{
    const int targetStart = colon + 3;
    const QString target = QUrl::fromPercentEncoding(address.mid(targetStart).toUtf8());
    const QString cleaned = cleanAddress(target, depth + 1);
    // With nothing masked the address goes back untouched, since encoding the target again could
    // spell it differently.
    if (cleaned == target)
        return address;
    return address.left(targetStart) + QString::fromLatin1(QUrl::toPercentEncoding(cleaned));
}

QString cleanAddress(const QString &address, int depth)
{
    const int colon = schemeEnd(address);
    int rest = 0; // where the part after the authority starts
    QString head;
    // Without "://" the head stays empty and rest stays 0, so a relative address such as
    // "/a?token=x" still gets its parameters masked.
    if (colon > 0 && address.mid(colon, 3) == QLatin1String("://")) {
        // Unwrapped at depth 0 only. The target is cleaned at depth 1, which ends the recursion
        // after one level.
        if (depth == 0 && address.left(colon).compare(QLatin1String("vlopen"), Qt::CaseInsensitive) == 0)
            return cleanCustomSchemeTarget(address, colon, depth);
        const int authorityStart = colon + 3;
        int authorityEnd = authorityStart;
        // A backslash ends the authority as well, because browsers read it as a slash in web
        // addresses.
        while (authorityEnd < address.size()
               && !QStringLiteral("/?#\\").contains(address.at(authorityEnd)))
            ++authorityEnd;
        QString authority = address.mid(authorityStart, authorityEnd - authorityStart);
        // The last "@" counts: "a@b@host" leaves only "host".
        const int at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0)
            authority = authority.mid(at + 1);
        head = address.left(authorityStart) + authority;
        rest = authorityEnd;
    }
    QString tail = address.mid(rest);
    const int hash = tail.indexOf(QLatin1Char('#'));
    QString fragment;
    if (hash >= 0) {
        // Sign-in flows hand tokens over in the fragment, as parameters of their own or
        // after a route ("#/callback?code=...").
        fragment = tail.mid(hash);
        const int routeQuery = fragment.indexOf(QLatin1Char('?'));
        // In "#/callback?code=1" the "?" is at 10, so masking starts at 11; without a "?" it
        // starts at 1, just past the "#".
        const int from = routeQuery >= 0 ? routeQuery + 1 : 1;
        fragment = fragment.left(from) + maskParameters(fragment.mid(from));
        tail.truncate(hash);
    }
    // The fragment is already cut off, so a "?" inside it is not taken for the start of the query.
    const int question = tail.indexOf(QLatin1Char('?'));
    if (question >= 0)
        tail = tail.left(question + 1) + maskParameters(tail.mid(question + 1));
    return head + tail + fragment;
}

// How a character that would break the line is written, or an empty view for one kept as it is.
QLatin1String escapeOf(char16_t c, char *buffer)
{
    switch (c) {
    case u'\n':
        return QLatin1String("\\n");
    case u'\r':
        return QLatin1String("\\r");
    case u'\t':
        return QLatin1String("\\t");
    default:
        break;
    }
    static const char digits[] = "0123456789abcdef";
    // The two hex digits come from the high and low half of the byte: 0x1b is written as "\x1b".
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
        buffer[0] = '\\';
        buffer[1] = 'x';
        buffer[2] = digits[(c >> 4) & 0xf];
        buffer[3] = digits[c & 0xf];
        return QLatin1String(buffer, 4);
    }
    // These two lie above 0xff and need four digits; they differ only in the last one.
    if (c == 0x2028 || c == 0x2029) {
        buffer[0] = '\\';
        buffer[1] = 'u';
        buffer[2] = '2';
        buffer[3] = '0';
        buffer[4] = '2';
        buffer[5] = c == 0x2028 ? '8' : '9';
        return QLatin1String(buffer, 6);
    }
    return QLatin1String();
}

// At most maxChars characters of text (escaped when asked), then "…(+N)" for the N
// characters of text left out. A pair of UTF-16 halves is never cut apart.
QString cutText(QStringView text, int maxChars, bool escape)
{
    QString out;
    // The extra 16 leave room for the count added after the cut.
    out.reserve(int(qMin<qsizetype>(text.size(), maxChars)) + 16);
    qsizetype i = 0;
    // escapeOf may return a view into this buffer, valid until its next call; the longest escape
    // takes 6 of the 8 bytes.
    char buffer[8];
    while (i < text.size()) {
        const char16_t c = text.at(i).unicode();
        const QLatin1String escaped = escape ? escapeOf(c, buffer) : QLatin1String();
        // Only a high half followed by a low half is a pair; a lone half counts as one character
        // and is kept.
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const qsizetype width = escaped.size() > 0 ? escaped.size() : (pair ? 2 : 1);
        // An escape goes in whole or not at all. With maxChars 5, "abcd", a line feed and "xy"
        // stop at "abcd", since 4 + 2 exceeds 5, and the result is "abcd…(+3)".
        if (out.size() + width > maxChars)
            break;
        if (escaped.size() > 0)
            out += escaped;
        else
            out += text.mid(i, pair ? 2 : 1);
        i += pair ? 2 : 1;
    }
    // The count is in UTF-16 units of the source, not of the escaped output, and comes on top of
    // maxChars.
    if (i < text.size())
        out += QStringLiteral("…(+%1)").arg(text.size() - i);
    return out;
}

} // namespace

QString logText(const QString &text)
{
    return cutText(text, kLogTextMaxChars, true);
}

QString logLine(const QString &message)
{
    // A message that fits is returned as it is, without the pass over its characters.
    if (message.size() <= kLogLineMaxChars)
        return message;
    return cutText(message, kLogLineMaxChars, false);
}

QString logAddress(const QString &address)
{
    return logText(cleanAddress(address, 0));
}

QString logAddress(const QUrl &url)
{
    return logAddress(url.toString());
}

QString logTextWithAddresses(const QString &text)
{
    // An address ends at white space or at a quote or bracket around it.
    static const QRegularExpression addressPattern(
        QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://[^\\s\"'<>()\\[\\]{}`]+"));
    // Rebuilt from alternating parts: the text between two matches is copied, each match is
    // cleaned, and last marks where the previous match ended.
    QString cleaned;
    int last = 0;
    QRegularExpressionMatchIterator it = addressPattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        cleaned += QStringView(text).mid(last, match.capturedStart() - last);
        cleaned += cleanAddress(match.captured(), 0);
        last = match.capturedEnd();
    }
    // A match is never empty, so last is still 0 only when no address was found.
    if (last == 0)
        return logText(text);
    cleaned += QStringView(text).mid(last);
    return logText(cleaned);
}
