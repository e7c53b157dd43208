#pragma once

#include <QtGlobal>

#include <algorithm>
#include <iterator>

// The element in the middle of the values ordered by key (the upper one of an even
// count). The values must not be empty.
template <typename Container, typename Key>
auto medianBy(Container values, Key key)
{
    using Value = typename Container::value_type;
    std::sort(std::begin(values), std::end(values), [&](const Value &a, const Value &b) { return key(a) < key(b); });
    return values[values.size() / 2];
}

// The middle value (the upper one of an even count); -1 for no values, which no
// measured time or size is.
template <typename Container>
auto median(const Container &values)
{
    using Value = typename Container::value_type;
    if (values.size() == 0)
        return Value(-1);
    return medianBy(values, [](const Value &value) { return value; });
}

// Decimal megabytes per second of bytes that took ms.
inline double megabytesPerSecond(qint64 bytes, double ms)
{
    return ms > 0 ? bytes / 1e6 / (ms / 1000.0) : 0;
}
