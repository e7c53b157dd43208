/*
 * Reads one tag-length-value element with each length checked against the bytes left; calling
 * again with the advanced cursor walks a sequence.
 */
#include "tools/ota_publish/DerElement.h"

#include <cstddef>

bool derElement(const unsigned char *&cursor, const unsigned char *limit, unsigned char tag,
                const unsigned char *&begin, const unsigned char *&end)
{
    if (limit - cursor < 2 || cursor[0] != tag)
        return false;
    std::size_t length = cursor[1];
    cursor += 2;
    // Long form: the low seven bits count the length bytes that follow, so 82 01 0A gives 0x010A =
    // 266.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > sizeof(std::size_t) || static_cast<std::size_t>(limit - cursor) < count)
            return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | *cursor++;
    }
    if (static_cast<std::size_t>(limit - cursor) < length)
        return false;
    begin = cursor;
    end = cursor + length;
    cursor = end;
    return true;
}
