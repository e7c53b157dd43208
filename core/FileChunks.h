#pragma once

#include <QString>
#include <QtGlobal>

// A file read by the page in chunks of a size it picks, addressed by an int index.

// How many chunks of chunkSize bytes cover size bytes; 0 for a chunk size below 1, and
// when there are more chunks than an index can address (the page must pick larger ones).
int fileChunkCount(qint64 size, int chunkSize);

// Chunk index of the file at path as it is on disk now, in base64; empty for a bad
// index or chunk size, past the end, or when the file cannot be read. Never more than
// the file still holds, however large the chunk size asked for.
QString readFileChunkBase64(const QString &path, int index, int chunkSize);
