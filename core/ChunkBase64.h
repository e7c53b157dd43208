#pragma once

#include <QByteArray>
#include <QString>

// Document chunks cross the web channel as base64 text, many megabytes per second.
// These work on the page's UTF-16 text directly, with a table lookup instead of a
// branch per character: several times faster than QByteArray's own on the random-looking
// bytes of compressed documents.

// Standard base64 with "=" padding.
QString encodeChunkBase64(const QByteArray &bytes);

// Standard base64, every character outside the alphabet skipped ("=" included, wherever
// it stands, and anything beyond Latin-1): the same bytes QByteArray::fromBase64 gives
// without AbortOnBase64DecodingErrors.
QByteArray decodeChunkBase64(const QString &text);
