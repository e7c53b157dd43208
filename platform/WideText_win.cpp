/*
 * Converts text with the Win32 code page calls, each time in two passes: the first measures, the
 * second fills a string of exactly that length. Lengths are passed explicitly, so no terminating
 * null is counted or stored.
 */
#include "platform/WideText.h"

#include <windows.h>

namespace platform {

std::wstring wideText(const std::string &utf8)
{
    // The Win32 call rejects a zero length, so empty text is answered here.
    if (utf8.empty())
        return {};
    // Without the strict flag, bad bytes become U+FFFD instead of failing the call, unlike in
    // widePath.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

std::wstring widePath(const std::string &utf8)
{
    // A name that is not UTF-8 names no file: empty, so that the call on it fails
    // rather than reaching a file whose name was guessed.
    if (utf8.empty())
        return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    // "C:/a/b" becomes "C:\a\b". Surrogate halves never equal "/", so going unit by unit cannot
    // damage a character.
    for (wchar_t &c : wide) {
        if (c == L'/')
            c = L'\\';
    }
    return wide;
}

std::string utf8Text(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    // For CP_UTF8 the last two arguments, default character and its flag, must be null.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], length, nullptr, nullptr);
    return utf8;
}

} // namespace platform
