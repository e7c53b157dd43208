
/*
 * Exercises, on real files, how the platform layer puts a finished file in another's place, reads
 * regular files only and turns down names that are not UTF-8. The helpers set up and inspect files
 * through the Win32 API directly, so a check does not lean on the code it checks; writeFlushed
 * alone goes through platform::fileOperations(). Each test works in a folder of its own, makes its
 * calls, then looks at both the outcome returned and what is left on disk. Paths travel as UTF-8
 * and become UTF-16 just before a Win32 call.
 */
#include <QObject>
#include <QTest>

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
    // GetTempPathW ends its result with a backslash, so none is added here. The name is widened
    // byte by byte, which is right for ASCII names only. Process id and tick count keep one run's
    // folders apart from another's.
    std::wstring folder = std::wstring(temp) + L"orvex-replace-" + std::wstring(name, name + std::strlen(name))
                          + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    CreateDirectoryW(folder.c_str(), nullptr);
    // With -1 as the input length the count includes the terminating null: a path of 20 UTF-8
    // bytes gives 21, and the string is sized 20. The second call writes that null onto the
    // string's own terminator.
    const int length = WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, &utf8[0], length, nullptr, nullptr);
    for (char &c : utf8)
        if (c == '\\')
            c = '/';
    return utf8;
}

// Converts with flags 0, which is lenient: malformed bytes become U+FFFD instead of failing. Tests
// therefore give it well-formed names only, and pass malformed ones straight to the platform
// calls.
std::wstring wide(const std::string &utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(size_t(length - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0], length);
    return text;
}

bool writeAll(const std::string &path, const std::string &content)
{
    // CREATE_ALWAYS empties a file that already exists, but Windows refuses it on a hidden or
    // system file unless the same attributes are passed. Tests therefore write the content first
    // and set attributes afterwards. Share mode 0 keeps every other open out until the handle is
    // closed.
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
    // Any failed open gives this text, not just an absent file; a sharing conflict would read the
    // same.
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    // A single read of up to 65536 bytes, far above the short texts used here; the string is then
    // cut to the count actually read.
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
    // Goes through the same operations object the platform layer offers, so it also shows that a
    // file made that way can be replaced. The flush is skipped if the write fails, but the handle
    // is closed either way, since an open one could block the later replace.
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

// True for folders as well as files, as only the attribute query has to succeed.
bool exists(const std::string &path)
{
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

// Qt Test runs the private slots in the order declared, but none relies on another. QVERIFY leaves
// the slot at its first failure, so each later step may count on the earlier ones having held.
class TstFileReplaceWin : public QObject
{
    Q_OBJECT

private slots:
    void replaceTakesTheTargetsPlace();
    void replaceCreatesANewTarget();
    void aFolderAtTheTargetIsBusy();
    void aTargetHeldOpenIsBusy();
    void aMissingSourceChangesNothing();
    void theReplacementKeepsTheTargetsAttributes();
    void aReadOnlyTargetStaysProtected();
    void onlyARegularFileIsRead();
    void aWholeSaveReplacesAndCleansUp();
    void aNameThatIsNotUtf8NamesNoFile();
};

void TstFileReplaceWin::replaceTakesTheTargetsPlace()
{
    const std::string folder = freshFolder("over");
    // A Chinese name, as users' documents have.
    const std::string target = folder + "/\xe6\xa0\x87\xe4\xb9\xa6.docx";
    const std::string source = folder + "/.\xe6\xa0\x87\xe4\xb9\xa6.docx.vavo-0123456789abcdef";
    QVERIFY(writeAll(target, "OLD"));
    QVERIFY(writeFlushed(source, "NEW CONTENT"));
    QVERIFY(platform::replaceFile(source, target) == platform::ReplaceOutcome::Replaced);
    QVERIFY(readAll(target) == "NEW CONTENT");
    // The source must be gone: the replace is a move, not a copy.
    QVERIFY(!exists(source));
}

void TstFileReplaceWin::replaceCreatesANewTarget()
{
    const std::string folder = freshFolder("new");
    QVERIFY(writeAll(folder + "/.n.txt.tmp", "FRESH"));
    QVERIFY(platform::replaceFile(folder + "/.n.txt.tmp", folder + "/n.txt") == platform::ReplaceOutcome::Replaced);
    QVERIFY(readAll(folder + "/n.txt") == "FRESH");
}

void TstFileReplaceWin::aFolderAtTheTargetIsBusy()
{
    const std::string folder = freshFolder("dir");
    QVERIFY(CreateDirectoryW(wide(folder + "/t.docx").c_str(), nullptr));
    QVERIFY(writeAll(folder + "/.t.tmp", "NEW"));
    QVERIFY(platform::replaceFile(folder + "/.t.tmp", folder + "/t.docx") == platform::ReplaceOutcome::TargetBusy);
    // A refused replace leaves the source in place with its content, so the caller still has the
    // new data and decides what becomes of it.
    QVERIFY(readAll(folder + "/.t.tmp") == "NEW");
}

void TstFileReplaceWin::aTargetHeldOpenIsBusy()
{
    const std::string folder = freshFolder("held");
    const std::string target = folder + "/t.docx";
    QVERIFY(writeAll(target, "OLD"));
    QVERIFY(writeAll(folder + "/.t.tmp", "NEW"));
    // An editor that keeps the document open and denies deletion.
    const HANDLE held = CreateFileW(wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(held != INVALID_HANDLE_VALUE);
    QVERIFY(platform::replaceFile(folder + "/.t.tmp", target) == platform::ReplaceOutcome::TargetBusy);
    CloseHandle(held);
    QVERIFY(readAll(target) == "OLD");
    // The same source serves again without being rewritten, which works only because the refused
    // attempt left it alone. The holder's handle has to be closed first.
    QVERIFY(platform::replaceFile(folder + "/.t.tmp", target) == platform::ReplaceOutcome::Replaced);
    QVERIFY(readAll(target) == "NEW");
}

void TstFileReplaceWin::aMissingSourceChangesNothing()
{
    const std::string folder = freshFolder("gone");
    QVERIFY(writeAll(folder + "/t.txt", "OLD"));
    QVERIFY(platform::replaceFile(folder + "/.none", folder + "/t.txt") == platform::ReplaceOutcome::SourceMissing);
    QVERIFY(readAll(folder + "/t.txt") == "OLD");
    // The parent folder .none does not exist, so creating the file fails and no folder is made on
    // the way.
    QVERIFY(!writeFlushed(folder + "/.none/t.txt", "NEW"));
}

void TstFileReplaceWin::theReplacementKeepsTheTargetsAttributes()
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
    // The mask limits the comparison to the attributes expected to pass from the old target to the
    // new one. Others, such as the archive bit, may differ before and after.
    const DWORD carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    for (const Case &c : cases) {
        const std::string folder = freshFolder((std::string("attr-") + c.name).c_str());
        const std::string target = folder + "/t.docx";
        const std::string source = folder + "/.t.docx.vavo-0123456789abcdef";
        QVERIFY(writeAll(target, "OLD"));
        QVERIFY(SetFileAttributesW(wide(target).c_str(), c.attributes));
        // What the file system keeps of them (Wine keeps no "not indexed").
        const DWORD kept = GetFileAttributesW(wide(target).c_str()) & carried;
        // The file system may drop an attribute but must not add one from the mask. For
        // "hidden-system" at most 0x2 | 0x4 = 0x6 can be kept, and whatever was kept is what the
        // replacement must show.
        QVERIFY((kept & ~c.attributes) == 0);
        QVERIFY(writeAll(source, "NEW"));
        // Clears the source's attributes, including the archive bit that creating it sets. What
        // the target shows afterwards thus cannot be left over from writing the source.
        QVERIFY(SetFileAttributesW(wide(source).c_str(), FILE_ATTRIBUTE_NORMAL));
        QVERIFY(platform::replaceFile(source, target) == platform::ReplaceOutcome::Replaced);
        QVERIFY(readAll(target) == "NEW");
        QVERIFY((GetFileAttributesW(wide(target).c_str()) & carried) == kept);
        // Written anew, so due for the next backup.
        QVERIFY(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_ARCHIVE);
        QVERIFY(!exists(source));
    }
}

void TstFileReplaceWin::aReadOnlyTargetStaysProtected()
{
    const std::string folder = freshFolder("readonly");
    const std::string target = folder + "/t.docx";
    QVERIFY(writeAll(target, "OLD"));
    QVERIFY(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_READONLY));
    QVERIFY(writeAll(folder + "/.t.tmp", "NEW"));
    QVERIFY(platform::replaceFile(folder + "/.t.tmp", target) == platform::ReplaceOutcome::TargetBusy);
    QVERIFY(readAll(target) == "OLD");
    QVERIFY(readAll(folder + "/.t.tmp") == "NEW");
    // Windows does not delete a read-only file, so the attribute is taken off to let the folder be
    // cleared away.
    QVERIFY(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_NORMAL));
}

void TstFileReplaceWin::onlyARegularFileIsRead()
{
    const std::string folder = freshFolder("regular");
    std::string content;
    QVERIFY(writeAll(folder + "/r.json", "{\"version\":\"2.31\"}"));
    QVERIFY(platform::readRegularFile(folder + "/r.json", 64, &content) == platform::RegularFileRead::Read);
    QVERIFY(content == "{\"version\":\"2.31\"}");
    // The file is 18 bytes long, so it fits the limit of 64 above but not 5. The string still
    // holds the earlier text at this point, and the next check shows that a refused read empties
    // it rather than leaving old or partial data.
    QVERIFY(platform::readRegularFile(folder + "/r.json", 5, &content) == platform::RegularFileRead::TooLarge);
    QVERIFY(content.empty());
    QVERIFY(platform::readRegularFile(folder + "/none.json", 64, &content) == platform::RegularFileRead::Missing);
    QVERIFY(platform::readRegularFile(folder, 64, &content) == platform::RegularFileRead::NotRegular);
    // A pipe behind the name is never read, and the open does not wait for its writer.
    const HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\orvex-regular-file-test", PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    QVERIFY(pipe != INVALID_HANDLE_VALUE);
    QVERIFY(platform::readRegularFile("\\\\.\\pipe\\orvex-regular-file-test", 64, &content)
              == platform::RegularFileRead::NotRegular);
    CloseHandle(pipe);
}

void TstFileReplaceWin::aWholeSaveReplacesAndCleansUp()
{
    const std::string folder = freshFolder("whole");
    const std::string target = folder + "/ota_state.json";
    const std::string temporary = target + ".tmp-42";
    QVERIFY(writeAll(target, "{\"version\":\"2.39\"}"));
    QVERIFY(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_HIDDEN));
    // Writes the temporary file and then replaces the target in one call, so the hidden attribute
    // must survive here just as with replaceFile alone.
    QVERIFY(platform::saveFileReplacing(target, temporary, "{\"version\":\"2.40\"}")
              == platform::ReplaceOutcome::Replaced);
    QVERIFY(readAll(target) == "{\"version\":\"2.40\"}");
    QVERIFY(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_HIDDEN);
    QVERIFY(!exists(temporary));

    // A folder in the target's place stays, and nothing of the save is left beside it.
    const std::string busy = folder + "/busy";
    QVERIFY(CreateDirectoryW(wide(busy).c_str(), nullptr));
    QVERIFY(platform::saveFileReplacing(busy, busy + ".tmp-42", "x") == platform::ReplaceOutcome::TargetBusy);
    // Unlike replaceFile, which leaves its source after a refusal, the whole save removes the
    // temporary file it wrote itself.
    QVERIFY(!exists(busy + ".tmp-42"));
    QVERIFY(GetFileAttributesW(wide(busy).c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

// A name that is not UTF-8 names no file: every call on it fails, and none reaches the
// file whose name a replacement character would give.
void TstFileReplaceWin::aNameThatIsNotUtf8NamesNoFile()
{
    const std::string folder = freshFolder("utf8");
    const std::string invalid = folder + "/a\xff.txt";
    // U+FFFD, what a lenient conversion makes of the \xff above.
    const std::string replaced = folder + "/a\xef\xbf\xbd.txt";
    // Acts as a decoy: a lenient conversion of the invalid name would land on this file, and the
    // read would succeed or "other" would be overwritten or extended.
    QVERIFY(writeAll(replaced, "other"));
    std::string content;
    QVERIFY(platform::readRegularFile(invalid, 64, &content) != platform::RegularFileRead::Read);
    QVERIFY(content.empty());
    unsigned long error = 0;
    // Two more kinds of malformed name: here \xc3 opens a two-byte sequence but "(" cannot
    // continue it, and below \xe8\xb5 is a three-byte sequence cut short.
    QVERIFY(platform::fileOperations().createFile(folder + "/b\xc3(.txt", &error) == platform::FileOperations::kNoHandle);
    QVERIFY(!platform::writeFileDurably(invalid, "mine", &error));
    QVERIFY(!platform::appendToFile(invalid, "mine", &error));
    QVERIFY(!platform::makeFolder(folder + "/c\xe8\xb5", &error));
    QVERIFY(readAll(replaced) == "other");
    // Nothing but the one file was made.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(wide(folder + "/*").c_str(), &found);
    QVERIFY(search != INVALID_HANDLE_VALUE);
    int names = 0;
    do {
        const std::wstring name = found.cFileName;
        // The comparison adds 1 for a real entry and 0 for the "." and ".." that the search also
        // returns. Only the decoy may count, so a file or folder made under a substituted name
        // would raise the total above 1.
        names += name != L"." && name != L"..";
    } while (FindNextFileW(search, &found));
    FindClose(search);
    QVERIFY(names == 1);
}

QTEST_GUILESS_MAIN(TstFileReplaceWin)
#include "tst_filereplace_win.moc"
