#pragma once

#include <QString>
#include <QUrl>

// "vlopen://" followed by a percent-encoded address: the web UI's way to ask for an
// address to be opened in the system browser.
inline constexpr char kCustomScheme[] = "vlopen";

// The text a navigation asked for. QUrl refuses some addresses the engine hands over
// (a "vlopen" address whose encoded ":" and "/" land in the host part arrives as an
// empty, invalid QUrl); their text survives only in the parse error, where non-ASCII
// escapes may already be decoded, which one more percent-decoding does not mind.
QString originalAddressText(const QUrl &url);

// True when url uses the custom scheme; its target then opens in the system browser
// when it is an http(s) address and is dropped otherwise. withLog writes the
// "[openScheme]" line.
bool handleCustomScheme(const QUrl &url, bool withLog);
