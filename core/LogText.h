#pragma once

#include <QString>
#include <QUrl>

// What the shell log may hold of text it did not write itself. A page decides the
// length of what it hands over, and addresses carry credentials; both are bounded
// and cleaned here, at the one place every log line with such text goes through.

// Characters of outside text kept in one log line; the rest is counted, not kept.
inline constexpr int kLogTextMaxChars = 2000;
// Characters of a whole log message: room for a few cut outside texts and the words
// around them. Whatever a caller hands over, no line grows past it.
inline constexpr int kLogLineMaxChars = 4 * kLogTextMaxChars + 200;

// The text with its control characters escaped ("\n", "\r", "\t", "\xHH", "\uHHHH"
// for C0, DEL, C1 and the Unicode line and paragraph separators), so that one call gives
// one line whatever the text holds, then cut at kLogTextMaxChars characters, with
// "…(+N)" for the N characters of the text cut off.
QString logText(const QString &text);

// A whole message cut by the same rule at kLogLineMaxChars; nothing is escaped, since
// the message is the caller's own text around outside parts already made safe.
QString logLine(const QString &message);

// An address as the log may show it: no user-info, and the values of credential-like
// query (and fragment) parameters replaced by "***"; then cut like logText. The rest
// of the text is kept as it was. A "vlopen://" address has its encoded target
// cleaned the same way.
QString logAddress(const QString &address);
QString logAddress(const QUrl &url);

// Free text (a console message) with every "scheme://..." address in it cleaned as
// logAddress does, then cut like logText.
QString logTextWithAddresses(const QString &text);
