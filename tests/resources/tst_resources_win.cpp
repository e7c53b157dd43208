// The Windows resources of update.exe as Windows reads them: the version information
// (the client version), the icon (every drawn size, byte for byte) and the manifest.

#include <QObject>
#include <QTest>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef ORVEX_RESOURCE_PROGRAM
#error "ORVEX_RESOURCE_PROGRAM must name the program whose resources are read"
#endif

namespace {

// A build path of the host, as Wine shows it (drive Z: is the host's root).
std::wstring hostPath(const char *unixPath)
{
    std::wstring path = L"Z:";
    for (const char *c = unixPath; *c; ++c)
        path += *c == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(*c));
    return path;
}

const std::wstring kProgram = hostPath(ORVEX_RESOURCE_PROGRAM);

// Gives an empty string when the file cannot be opened, so a caller has to check for that before
// comparing.
std::string readAll(const std::wstring &path)
{
    std::string content;
    if (FILE *file = _wfopen(path.c_str(), L"rb")) {
        char buffer[65536];
        std::size_t read;
        while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            content.append(buffer, read);
        std::fclose(file);
    }
    return content;
}

std::wstring versionString(const std::vector<char> &info, const wchar_t *name)
{
    wchar_t *value = nullptr;
    UINT length = 0;
    // The digits name the language and code page of the string block and must match the block in
    // the resource exactly.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) || !value)
        return L"<missing>";
    // The value points into `info` and its length may count the final null, which is dropped so
    // that comparisons with literals hold.
    return std::wstring(value, length && value[length - 1] == 0 ? length - 1 : length);
}

// A module loaded for its resources only.
struct Resources
{
    // Mapped as data, so none of the program's code runs and its imports are not loaded.
    HMODULE module = LoadLibraryExW(kProgram.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ~Resources()
    {
        // The handle is null when loading failed. The object owns it, so it must not be copied, or
        // the module would be freed twice.
        if (module)
            FreeLibrary(module);
    }
    std::string data(const wchar_t *type, const wchar_t *name) const
    {
        // Once a step gives null the later ones are skipped, so a missing module or resource ends
        // as an empty string.
        HRSRC found = module ? FindResourceW(module, name, type) : nullptr;
        HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
        const void *bytes = loaded ? LockResource(loaded) : nullptr;
        // Copied out, because the locked bytes belong to the module and go when it is freed.
        return bytes ? std::string(static_cast<const char *>(bytes), SizeofResource(module, found)) : std::string();
    }
};

#pragma pack(push, 2)
// Laid over the raw bytes of the icon group, where an entry takes 14 bytes. Default packing would
// pad it to 16, and the second entry would already be read from the wrong place.
struct GroupIconEntry
{
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

} // namespace

class TstResourcesWin : public QObject
{
    Q_OBJECT

private slots:
    void versionIsTheClientVersion();
    void iconHoldsEveryDrawnSize();
    void manifestAsksForPerMonitorDpiLongPathsAndUtf8();
};

void TstResourcesWin::versionIsTheClientVersion()
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(kProgram.c_str(), &ignored);
    QVERIFY(size > 0);
    // The version pointers obtained below point into this buffer, so it has to outlive them.
    std::vector<char> info(size);
    QVERIFY(GetFileVersionInfoW(kProgram.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    QVERIFY(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) && fixed);
    if (!fixed)
        return;
    QVERIFY(fixed->dwSignature == 0xFEEF04BD);
    // Major sits in the high 16 bits and minor in the low ones: 2.5 would be 0x00020005.
    QCOMPARE(fixed->dwFileVersionMS, DWORD(ORVEX_CLIENT_VERSION_MAJOR) << 16 | DWORD(ORVEX_CLIENT_VERSION_MINOR));
    QVERIFY(fixed->dwFileVersionLS == 0);
    QVERIFY(fixed->dwProductVersionMS == fixed->dwFileVersionMS);
    // The empty wide literal in front makes the joined version text wide as well.
    QVERIFY(versionString(info, L"ProductVersion") == L"" ORVEX_CLIENT_VERSION_TEXT);
    QVERIFY(versionString(info, L"FileVersion") == L"" ORVEX_CLIENT_VERSION_TEXT);
    QVERIFY(versionString(info, L"OriginalFilename") == L"update.exe");
    QVERIFY(versionString(info, L"ProductName") == L"Quillon \u6807\u4e66\u68c0\u67e5");
    QVERIFY(versionString(info, L"CompanyName") == L"Halvenor");
}

void TstResourcesWin::iconHoldsEveryDrawnSize()
{
    const Resources resources;
    QVERIFY(resources.module != nullptr);
    const std::string group = resources.data(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    // The group starts with three 16-bit words, six bytes in all; the third is the number of
    // entries.
    QVERIFY(group.size() >= 6);
    if (group.size() < 6)
        return;
    const WORD count = *reinterpret_cast<const WORD *>(group.data() + 4);
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    QVERIFY(count == sizeof sizes / sizeof sizes[0]);
    // Seven entries give 6 + 7 * 14 = 104 bytes.
    QVERIFY(group.size() == 6 + count * sizeof(GroupIconEntry));
    // The size is tested again for entry i, so the cast below does not reach past the data.
    for (WORD i = 0; i < count && group.size() >= 6 + (i + 1) * sizeof(GroupIconEntry); ++i) {
        const auto *entry = reinterpret_cast<const GroupIconEntry *>(group.data() + 6) + i;
        // The width is one byte and cannot hold 256, which the format writes as 0.
        const int size = entry->width == 0 ? 256 : entry->width;
        // The order counts too: entries must run from the smallest picture to the largest.
        QVERIFY(size == sizes[i]);
        const std::string picture = resources.data(RT_ICON, MAKEINTRESOURCEW(entry->id));
        const std::string drawn = readAll(hostPath(ORVEX_ICON_FOLDER) + L"\\icon-" + std::to_wstring(size) + L".png");
        // Checked first, since a missing drawing and a missing resource would both be empty and
        // compare equal.
        QVERIFY(!drawn.empty());
        QVERIFY(picture == drawn);
        QVERIFY(entry->bytes == picture.size());
    }
    // Windows draws it: the system picks the 32 px picture for a large icon.
    HICON large = nullptr;
    QVERIFY(ExtractIconExW(kProgram.c_str(), 0, &large, nullptr, 1) == 1 && large);
    if (large) {
        ICONINFO info{};
        QVERIFY(GetIconInfo(large, &info));
        BITMAP bitmap{};
        // A black-and-white icon has no colour bitmap, so its mask is measured instead.
        QVERIFY(GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap) > 0);
        // Compared with the system's own large icon width, as that is the size extraction
        // delivers.
        QVERIFY(bitmap.bmWidth == GetSystemMetrics(SM_CXICON));
        // GetIconInfo creates both bitmaps for the caller, so they are deleted here, apart from
        // the icon.
        if (info.hbmColor)
            DeleteObject(info.hbmColor);
        if (info.hbmMask)
            DeleteObject(info.hbmMask);
        DestroyIcon(large);
    }
}

void TstResourcesWin::manifestAsksForPerMonitorDpiLongPathsAndUtf8()
{
    const Resources resources;
    // 24 is the resource type of a manifest, and 1 the name under which a program carries its own.
    const std::string manifest = resources.data(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    // A plain text search, so spacing and attributes in the manifest must match these strings
    // exactly.
    QVERIFY(manifest.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>")
              != std::string::npos);
    QVERIFY(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>")
              != std::string::npos);
    QVERIFY(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>")
              != std::string::npos);
    QVERIFY(manifest.find("level=\"asInvoker\"") != std::string::npos);
}

QTEST_GUILESS_MAIN(TstResourcesWin)
#include "tst_resources_win.moc"
