/*
 * Decides whether a relative path may be joined to a folder, and builds the key by which two paths
 * are compared. Both go through decodeUtf8: isSafeRelativePath validates the whole text before it
 * looks at single bytes and then at one segment after another, while relativePathKey folds each
 * code point and encodes it again. relativePathKey does not check the path, so it has its own way
 * with malformed bytes.
 */
#include "platform/SafeRelativePath.h"

#include <cstdint>

namespace platform {

namespace {

// Decodes one code point at text[i]; returns its length, 0 when malformed.
int decodeUtf8(const std::string &text, std::size_t i, std::uint32_t *codePoint)
{
    // Plain char may be signed, and then comparisons such as lead >= 0xc2 would fail.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length;
    std::uint32_t value;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
    } else {
        // A stray continuation byte, 0xc0 or 0xc1 (which could only start overlong forms), or 0xf5
        // and above (beyond U+10FFFF).
        return 0;
    }
    // The sequence is cut off by the end of the text.
    if (i + length > text.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: c3 a9 gives 3, then 3 * 64 + 0x29 = 0xe9.
        value = (value << 6) | (c & 0x3f);
    }
    // Catches overlong forms such as e0 80 80, surrogates and values above the range. Two-byte
    // forms need no test, as the lowest lead 0xc2 already gives 0x80.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10ffff))
        || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *codePoint = value;
    return length;
}

// The reverse of decodeUtf8, without checks of its own: c must be a valid code point. 0xe9 becomes
// c3 a9.
void appendUtf8(std::string &out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Lower-case folding of the scripts that have case and appear in file names here
// (Latin, Greek, Cyrillic); Han and kana have none.
std::uint32_t foldCase(std::uint32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c + 0x20;
    // 0xd7 is the multiplication sign, which sits among the capitals.
    if (c >= 0xc0 && c <= 0xde && c != 0xd7)
        return c + 0x20;
    if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17f) {
        // Capital and small letters alternate here, but which of them is even changes: 0x100 folds
        // to 0x101, while 0x139 folds to 0x13a. The code points excluded above do not fit the
        // pairs.
        const bool evenUpper = (c < 0x138) || (c > 0x149 && c < 0x178);
        if (evenUpper ? (c % 2 == 0) : (c % 2 == 1 && c != 0x178))
            return c + 1;
        return c;
    }
    // 0x3a2 is an unassigned gap in the Greek capitals.
    if (c >= 0x391 && c <= 0x3ab && c != 0x3a2)
        return c + 0x20;
    if (c >= 0x410 && c <= 0x42f)
        return c + 0x20;
    // This row has its small letters 0x50 further on: 0x401 folds to 0x451.
    if (c >= 0x400 && c <= 0x40f)
        return c + 0x50;
    return c;
}

std::string asciiUpper(const std::string &s)
{
    std::string out = s;
    for (char &c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
    }
    return out;
}

// Windows opens a device for these names whatever extension follows them.
bool isReservedDeviceName(const std::string &segment)
{
    // Cut at the first dot, then stripped of spaces: "nul.tar.gz" gives "nul" and "con .txt" gives
    // "con".
    std::string base = segment.substr(0, segment.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    base = asciiUpper(base);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
        return true;
    if (base.size() >= 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0)) {
        // What follows must be exactly one digit, so COM1 is refused while COM10 passes.
        const std::string digit = base.substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9')
            return true;
        // Superscript one, two and three count as digits there too.
        if (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3")
            return true;
    }
    return false;
}

bool isSafeSegment(const std::string &segment)
{
    // Tested first, because back() needs at least one character.
    if (segment.empty())
        return false;
    const char last = segment.back();
    if (last == '.' || last == ' ')
        return false;
    return !isReservedDeviceName(segment);
}

} // namespace

bool isValidUtf8(const std::string &text)
{
    std::uint32_t c;
    for (std::size_t i = 0; i < text.size();) {
        const int length = decodeUtf8(text, i, &c);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

bool isSafeRelativePath(const std::string &utf8)
{
    if (utf8.empty() || !isValidUtf8(utf8))
        return false;
    // Bytes of multi-byte characters are 0x80 or above, so these tests cannot hit part of one.
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ':')
            return false;
    }
    // An empty segment also covers a leading "/" (absolute, UNC) and a trailing one.
    std::size_t start = 0;
    // For "a/" the second round starts at the end of the text, where substr gives an empty
    // segment, and the path is refused.
    for (;;) {
        const std::size_t slash = utf8.find('/', start);
        const std::string segment = utf8.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!isSafeSegment(segment))
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

std::string relativePathKey(const std::string &utf8, bool caseInsensitiveNames)
{
    if (!caseInsensitiveNames)
        return utf8;
    std::string key;
    // The foldings in foldCase keep the encoded length, so this is enough room.
    key.reserve(utf8.size());
    std::uint32_t c;
    for (std::size_t i = 0; i < utf8.size();) {
        const int length = decodeUtf8(utf8, i, &c);
        if (length == 0) {
            // A malformed byte is copied as it is, so the loop moves on and the key loses nothing.
            key += utf8[i++];
            continue;
        }
        appendUtf8(key, foldCase(c));
        i += length;
    }
    return key;
}

} // namespace platform
