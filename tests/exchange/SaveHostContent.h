#pragma once

#include <QByteArray>

// The bytes file_exchange_save_host saves: a pattern that differs at every offset from the
// old content the tests put at the target, so that any mixture of the two shows.
inline QByteArray newSaveContent(int size)
{
    QByteArray bytes(size, '\0');
    quint32 state = 0x9e3779b9u;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char('a' + (state >> 24) % 26);
    }
    return bytes;
}

// What the target held before: upper-case letters only, so never a byte of the new content.
inline QByteArray oldSaveContent(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char('A' + i % 26);
    return bytes;
}
