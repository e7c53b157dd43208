#include "tests/support/WinCheck.h"

#include "platform/FileOperations.h"
#include "platform/FileSystem.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace {

// A fresh folder under the prefix's temporary folder, as UTF-8 with forward slashes.
std::string freshFolder(const char *name)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"orvex-replace-" + std::wstring(name, name + std::strlen(name))
                          + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    CreateDirectoryW(folder.c_str(), nullptr);
    const int length = WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, &utf8[0], length, nullptr, nullptr);
    for (char &c : utf8)
        if (c == '\\')
            c = '/';
    return utf8;
}

std::wstring wide(const std::string &utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(size_t(length - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0], length);
    return text;
}

bool writeAll(const std::string &path, const std::string &content)
{
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, content.data(), DWORD(content.size()), &written, nullptr) && written == content.size();
    CloseHandle(file);
    return ok;
}

// The whole file, or "<missing>".
std::string readAll(const std::string &path)
{
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string content(1 << 16, '\0');
    DWORD read = 0;
    ReadFile(file, &content[0], DWORD(content.size()), &read, nullptr);
    CloseHandle(file);
    content.resize(read);
    return content;
}

// Written and flushed through one open handle, as a careful save does.
bool writeFlushed(const std::string &path, const std::string &content)
{
    platform::FileOperations &operations = platform::fileOperations();
    unsigned long error = 0;
    const platform::FileOperations::Handle file = operations.createFile(path, &error);
    if (file == platform::FileOperations::kNoHandle)
        return false;
    const bool ok = operations.writeFile(file, content.data(), content.size(), &error)
                    && operations.flushFile(file, &error);
    operations.closeFile(file);
    return ok;
}

bool exists(const std::string &path)
{
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

WIN_CASE(replaceTakesTheTargetsPlace)
{
    const std::string folder = freshFolder("over");
    // A Chinese name, as users' documents have.
    const std::string target = folder + "/\xe6\xa0\x87\xe4\xb9\xa6.docx";
    const std::string source = folder + "/.\xe6\xa0\x87\xe4\xb9\xa6.docx.vavo-0123456789abcdef";
    WIN_CHECK(writeAll(target, "OLD"));
    WIN_CHECK(writeFlushed(source, "NEW CONTENT"));
    WIN_CHECK(platform::replaceFile(source, target) == platform::ReplaceOutcome::Replaced);
    WIN_CHECK(readAll(target) == "NEW CONTENT");
    WIN_CHECK(!exists(source));
}

WIN_CASE(replaceCreatesANewTarget)
{
    const std::string folder = freshFolder("new");
    WIN_CHECK(writeAll(folder + "/.n.txt.tmp", "FRESH"));
    WIN_CHECK(platform::replaceFile(folder + "/.n.txt.tmp", folder + "/n.txt") == platform::ReplaceOutcome::Replaced);
    WIN_CHECK(readAll(folder + "/n.txt") == "FRESH");
}

WIN_CASE(aFolderAtTheTargetIsBusy)
{
    const std::string folder = freshFolder("dir");
    WIN_CHECK(CreateDirectoryW(wide(folder + "/t.docx").c_str(), nullptr));
    WIN_CHECK(writeAll(folder + "/.t.tmp", "NEW"));
    WIN_CHECK(platform::replaceFile(folder + "/.t.tmp", folder + "/t.docx") == platform::ReplaceOutcome::TargetBusy);
    WIN_CHECK(readAll(folder + "/.t.tmp") == "NEW");
}

WIN_CASE(aTargetHeldOpenIsBusy)
{
    const std::string folder = freshFolder("held");
    const std::string target = folder + "/t.docx";
    WIN_CHECK(writeAll(target, "OLD"));
    WIN_CHECK(writeAll(folder + "/.t.tmp", "NEW"));
    // An editor that keeps the document open and denies deletion.
    const HANDLE held = CreateFileW(wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    WIN_CHECK(held != INVALID_HANDLE_VALUE);
    WIN_CHECK(platform::replaceFile(folder + "/.t.tmp", target) == platform::ReplaceOutcome::TargetBusy);
    CloseHandle(held);
    WIN_CHECK(readAll(target) == "OLD");
    WIN_CHECK(platform::replaceFile(folder + "/.t.tmp", target) == platform::ReplaceOutcome::Replaced);
    WIN_CHECK(readAll(target) == "NEW");
}

WIN_CASE(aMissingSourceChangesNothing)
{
    const std::string folder = freshFolder("gone");
    WIN_CHECK(writeAll(folder + "/t.txt", "OLD"));
    WIN_CHECK(platform::replaceFile(folder + "/.none", folder + "/t.txt") == platform::ReplaceOutcome::SourceMissing);
    WIN_CHECK(readAll(folder + "/t.txt") == "OLD");
    WIN_CHECK(!writeFlushed(folder + "/.none/t.txt", "NEW"));
}

WIN_CASE(theReplacementKeepsTheTargetsAttributes)
{
    struct Case
    {
        const char *name;
        DWORD attributes;
    };
    const Case cases[] = {
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"system", FILE_ATTRIBUTE_SYSTEM},
        {"hidden-system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"not-indexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
    };
    const DWORD carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    for (const Case &c : cases) {
        const std::string folder = freshFolder((std::string("attr-") + c.name).c_str());
        const std::string target = folder + "/t.docx";
        const std::string source = folder + "/.t.docx.vavo-0123456789abcdef";
        WIN_CHECK(writeAll(target, "OLD"));
        WIN_CHECK(SetFileAttributesW(wide(target).c_str(), c.attributes));
        // What the file system keeps of them (Wine keeps no "not indexed").
        const DWORD kept = GetFileAttributesW(wide(target).c_str()) & carried;
        WIN_CHECK((kept & ~c.attributes) == 0);
        WIN_CHECK(writeAll(source, "NEW"));
        WIN_CHECK(SetFileAttributesW(wide(source).c_str(), FILE_ATTRIBUTE_NORMAL));
        WIN_CHECK(platform::replaceFile(source, target) == platform::ReplaceOutcome::Replaced);
        WIN_CHECK(readAll(target) == "NEW");
        WIN_CHECK((GetFileAttributesW(wide(target).c_str()) & carried) == kept);
        // Written anew, so due for the next backup.
        WIN_CHECK(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_ARCHIVE);
        WIN_CHECK(!exists(source));
    }
}

WIN_CASE(aReadOnlyTargetStaysProtected)
{
    const std::string folder = freshFolder("readonly");
    const std::string target = folder + "/t.docx";
    WIN_CHECK(writeAll(target, "OLD"));
    WIN_CHECK(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_READONLY));
    WIN_CHECK(writeAll(folder + "/.t.tmp", "NEW"));
    WIN_CHECK(platform::replaceFile(folder + "/.t.tmp", target) == platform::ReplaceOutcome::TargetBusy);
    WIN_CHECK(readAll(target) == "OLD");
    WIN_CHECK(readAll(folder + "/.t.tmp") == "NEW");
    WIN_CHECK(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_NORMAL));
}

WIN_CASE(onlyARegularFileIsRead)
{
    const std::string folder = freshFolder("regular");
    std::string content;
    WIN_CHECK(writeAll(folder + "/r.json", "{\"version\":\"2.31\"}"));
    WIN_CHECK(platform::readRegularFile(folder + "/r.json", 64, &content) == platform::RegularFileRead::Read);
    WIN_CHECK(content == "{\"version\":\"2.31\"}");
    WIN_CHECK(platform::readRegularFile(folder + "/r.json", 5, &content) == platform::RegularFileRead::TooLarge);
    WIN_CHECK(content.empty());
    WIN_CHECK(platform::readRegularFile(folder + "/none.json", 64, &content) == platform::RegularFileRead::Missing);
    WIN_CHECK(platform::readRegularFile(folder, 64, &content) == platform::RegularFileRead::NotRegular);
    // A pipe behind the name is never read, and the open does not wait for its writer.
    const HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\orvex-regular-file-test", PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    WIN_CHECK(pipe != INVALID_HANDLE_VALUE);
    WIN_CHECK(platform::readRegularFile("\\\\.\\pipe\\orvex-regular-file-test", 64, &content)
              == platform::RegularFileRead::NotRegular);
    CloseHandle(pipe);
}

WIN_CASE(aWholeSaveReplacesAndCleansUp)
{
    const std::string folder = freshFolder("whole");
    const std::string target = folder + "/ota_state.json";
    const std::string temporary = target + ".tmp-42";
    WIN_CHECK(writeAll(target, "{\"version\":\"2.39\"}"));
    WIN_CHECK(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_HIDDEN));
    WIN_CHECK(platform::saveFileReplacing(target, temporary, "{\"version\":\"2.40\"}")
              == platform::ReplaceOutcome::Replaced);
    WIN_CHECK(readAll(target) == "{\"version\":\"2.40\"}");
    WIN_CHECK(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_HIDDEN);
    WIN_CHECK(!exists(temporary));

    // A folder in the target's place stays, and nothing of the save is left beside it.
    const std::string busy = folder + "/busy";
    WIN_CHECK(CreateDirectoryW(wide(busy).c_str(), nullptr));
    WIN_CHECK(platform::saveFileReplacing(busy, busy + ".tmp-42", "x") == platform::ReplaceOutcome::TargetBusy);
    WIN_CHECK(!exists(busy + ".tmp-42"));
    WIN_CHECK(GetFileAttributesW(wide(busy).c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

// A name that is not UTF-8 names no file: every call on it fails, and none reaches the
// file whose name a replacement character would give.
WIN_CASE(aNameThatIsNotUtf8NamesNoFile)
{
    const std::string folder = freshFolder("utf8");
    const std::string invalid = folder + "/a\xff.txt";
    // U+FFFD, what a lenient conversion makes of the \xff above.
    const std::string replaced = folder + "/a\xef\xbf\xbd.txt";
    WIN_CHECK(writeAll(replaced, "other"));
    std::string content;
    WIN_CHECK(platform::readRegularFile(invalid, 64, &content) != platform::RegularFileRead::Read);
    WIN_CHECK(content.empty());
    unsigned long error = 0;
    WIN_CHECK(platform::fileOperations().createFile(folder + "/b\xc3(.txt", &error) == platform::FileOperations::kNoHandle);
    WIN_CHECK(!platform::writeFileDurably(invalid, "mine", &error));
    WIN_CHECK(!platform::appendToFile(invalid, "mine", &error));
    WIN_CHECK(!platform::makeFolder(folder + "/c\xe8\xb5", &error));
    WIN_CHECK(readAll(replaced) == "other");
    // Nothing but the one file was made.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(wide(folder + "/*").c_str(), &found);
    WIN_CHECK(search != INVALID_HANDLE_VALUE);
    int names = 0;
    do {
        const std::wstring name = found.cFileName;
        names += name != L"." && name != L"..";
    } while (FindNextFileW(search, &found));
    FindClose(search);
    WIN_CHECK(names == 1);
}
