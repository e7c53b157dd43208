/*
 * Turns an image path into a bare lower-case name and compares such names, whole, with a fixed
 * list.
 */
#include "platform/BrowserProcessName.h"

#include <cwctype>

namespace platform {

std::wstring browserProcessName(const std::wstring &imagePath)
{
    const std::size_t slash = imagePath.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? imagePath : imagePath.substr(slash + 1);
    for (wchar_t &c : name)
        c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    // Lower-casing came first, so ".EXE" is found too: "C:\Apps\Chrome.EXE" gives "chrome.exe",
    // then "chrome". The cut is at the first match, so "a.exe.exe" gives "a".
    if (name.size() > 3) {
        const std::size_t exe = name.find(L".exe");
        if (exe != std::wstring::npos)
            name.erase(exe);
    }
    return name;
}

bool isBrowserProcessName(const std::wstring &name)
{
    static const wchar_t *const known[] = {
        L"msedge", L"chrome", L"firefox", L"iexplore", L"360se", L"360chrome",
        L"qqbrowser", L"ucbrowser", L"opera", L"brave", L"vivaldi", L"liebao",
    };
    for (const wchar_t *k : known) {
        if (name == k)
            return true;
    }
    return false;
}

} // namespace platform
