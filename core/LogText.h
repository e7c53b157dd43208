#pragma once

#include <QString>
#include <QUrl>

// What the shell log may hold of text it did not write itself. A page decides the
// length of what it hands over, and addresses carry credentials; both are bounded
// and cleaned here, at the one place every log line with such text goes through.

// Characters of outside text kept in one log line; the rest is counted, not kept.
inline constexpr int kLogTextMaxChars = 2000;

// The text cut at kLogTextMaxChars characters, with "…(+N)" for the N cut off.
QString logText(const QString &text);

// An address as the log may show it: no user-info, and the values of credential-like
// query (and fragment) parameters replaced by "***"; then cut like logText. The rest
// of the text is kept as it was. A "vlopen://" address has its encoded target
// cleaned the same way.
QString logAddress(const QString &address);
QString logAddress(const QUrl &url);

// Free text (a console message) with every "scheme://..." address in it cleaned as
// logAddress does, then cut like logText.
QString logTextWithAddresses(const QString &text);
