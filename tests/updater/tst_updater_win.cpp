// The Win32 updater (update.exe and its test entry point update_timed.exe, linked
// statically) run under Wine with real processes: the client it waits for, MoveFileExW
// installs and rollbacks, a file held without FILE_SHARE_DELETE, the restart through
// CreateProcessW into a folder with spaces and Chinese characters.
#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include "platform/UpdateProtocolNames.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string &utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::string utf8(const std::wstring &text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// A build path of the host, as Wine shows it (drive Z: is the host's root).
std::wstring hostPath(const char *unixPath)
{
    std::wstring path = L"Z:" + wide(unixPath);
    for (wchar_t &c : path) {
        if (c == L'/')
            c = L'\\';
    }
    return path;
}

const std::wstring kUpdater = hostPath(ORVEX_UPDATER_WIN_DIR "/update.exe");
const std::wstring kUpdaterTimed = hostPath(ORVEX_UPDATER_WIN_DIR "/update_timed.exe");
const std::wstring kStandin = hostPath(ORVEX_WIN_STANDIN);

std::string readAll(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<unreadable>";
    std::string content;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        content.append(buffer, read);
    CloseHandle(file);
    return content;
}

void makeFolders(const std::wstring &path)
{
    for (std::size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\')
            CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
}

bool writeAll(const std::wstring &path, const std::string &content)
{
    makeFolders(path.substr(0, path.find_last_of(L'\\')));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == content.size();
}

// Every file below a folder with its content, by relative path ("\" between parts).
void listTree(const std::wstring &folder, const std::wstring &prefix, std::map<std::wstring, std::string> *files)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            (*files)[prefix + name + L"\\"] = "";
            listTree(folder + L"\\" + name, prefix + name + L"\\", files);
        } else {
            (*files)[prefix + name] = readAll(folder + L"\\" + name);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

void removeTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

HANDLE start(const std::wstring &program, const std::vector<std::wstring> &arguments, DWORD *pid = nullptr)
{
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::wstring &argument : arguments)
        commandLine += L" \"" + argument + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    if (pid)
        *pid = info.dwProcessId;
    return info.hProcess;
}

int run(const std::wstring &program, const std::vector<std::wstring> &arguments)
{
    HANDLE process = start(program, arguments);
    if (!process)
        return -1;
    DWORD code = 0;
    if (WaitForSingleObject(process, 120000) != WAIT_OBJECT_0)
        TerminateProcess(process, 99);
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

std::string selfPath()
{
    wchar_t self[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    return utf8(std::wstring(self, n));
}

// An installation in a folder with spaces and Chinese characters, its staged update
// beside it, and a data folder of its own (APPDATA) for the updater's log and record.
struct Installation
{
    std::wstring root, app, staging, list, appData, dataFolder, record;
    std::map<std::wstring, std::string> oldFiles, staged;

    explicit Installation(const char *newTrailer = "v=new exit=0 sleep=30000")
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        root = std::wstring(temp) + L"orvex updater " + std::to_wstring(GetTickCount64());
        app = root + L"\\Quillon 客户端\\app";
        staging = root + L"\\Quillon 客户端\\" + wide(ORVEX_UPDATE_STAGING_FOLDER);
        list = staging + L"\\" + wide(ORVEX_UPDATE_LIST_FILE);
        appData = root + L"\\appdata";
        dataFolder = appData + L"\\Halvenor\\VelmoraOrvex";
        record = root + L"\\record.txt";
        const std::string program = readAll(kStandin);
        oldFiles = {{L"Orvex.exe", program + "\n#standin v=old exit=0 sleep=30000\n"},
                    {L"a.dll", "old a"},
                    {L"b.dll", "old b"},
                    {L"资源\\说明.txt", "旧"}};
        staged = {{L"a.dll", "new a"},
                  {L"b.dll", "new b"},
                  {L"sub\\新.txt", "新"},
                  {L"Orvex.exe", program + "\n#standin " + newTrailer + "\n"}};
        for (const auto &file : oldFiles)
            writeAll(app + L"\\" + file.first, file.second);
        for (const auto &file : staged)
            writeAll(staging + L"\\" + file.first, file.second);
        // As the client writes it: text mode, CR LF.
        writeAll(list, "a.dll\r\nb.dll\r\nsub/\xe6\x96\xb0.txt\r\nOrvex.exe\r\n");
        SetEnvironmentVariableW(L"APPDATA", appData.c_str());
        SetEnvironmentVariableW(L"ORVEX_STANDIN_RECORD", record.c_str());
    }

    ~Installation()
    {
        endStartedPrograms();
        removeTree(root);
    }

    // Ends what was started from this installation and still runs. An id of the record
    // may name another program by now (ids come round again), so only a process whose
    // program lies in this installation is ended, through the handle it was checked by.
    void endStartedPrograms() const
    {
        wchar_t longRoot[MAX_PATH * 4];
        const DWORD length = GetLongPathNameW(root.c_str(), longRoot, MAX_PATH * 4);
        const std::wstring folder = (length > 0 && length < MAX_PATH * 4 ? std::wstring(longRoot, length) : root) + L"\\";
        for (DWORD pid : startedPids()) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
            if (!process)
                continue;
            wchar_t image[MAX_PATH * 4];
            DWORD size = MAX_PATH * 4;
            if (QueryFullProcessImageNameW(process, 0, image, &size) && size > folder.size()
                && CompareStringOrdinal(image, static_cast<int>(folder.size()), folder.c_str(),
                                        static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 5000);
            }
            CloseHandle(process);
        }
    }

    std::map<std::wstring, std::string> newFiles() const
    {
        std::map<std::wstring, std::string> files = oldFiles;
        for (const auto &file : staged)
            files[file.first] = file.second;
        files[L"sub\\"] = "";
        files[L"资源\\"] = "";
        return files;
    }
    std::map<std::wstring, std::string> oldSet() const
    {
        std::map<std::wstring, std::string> files = oldFiles;
        files[L"资源\\"] = "";
        return files;
    }
    std::map<std::wstring, std::string> installed() const
    {
        std::map<std::wstring, std::string> files;
        listTree(app, L"", &files);
        return files;
    }

    std::vector<std::wstring> arguments(DWORD pid) const
    {
        return {std::to_wstring(pid), staging, app, L"Orvex.exe", list};
    }
    int runTimed(const std::wstring &timings, DWORD pid) const
    {
        std::vector<std::wstring> all{L"--timings", timings, L"--"};
        for (const std::wstring &argument : arguments(pid))
            all.push_back(argument);
        return run(kUpdaterTimed, all);
    }
    // Runs the timed updater until it holds at the point, and kills it there; false when
    // it never got there.
    bool killTimedAt(const std::wstring &timings, const std::wstring &point, DWORD pid) const
    {
        const std::wstring hold = root + L"\\held";
        std::vector<std::wstring> all{L"--timings", timings, L"--hold-at", point, L"--hold-file", hold, L"--"};
        for (const std::wstring &argument : arguments(pid))
            all.push_back(argument);
        HANDLE updater = start(kUpdaterTimed, all);
        if (!updater)
            return false;
        for (int i = 0; i < 1000 && GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(20);
        const bool held = GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES;
        TerminateProcess(updater, 1);
        WaitForSingleObject(updater, 10000);
        CloseHandle(updater);
        return held;
    }

    std::string log() const { return readAll(dataFolder + L"\\updater.log"); }
    std::string result() const { return readAll(dataFolder + L"\\updater_result.json"); }
    // "started <version> <pid> <arguments> <working folder>" lines.
    std::string starts() const { return readAll(record); }
    std::vector<DWORD> startedPids() const
    {
        std::vector<DWORD> pids;
        const std::string text = starts();
        std::size_t at = 0;
        while ((at = text.find("started ", at)) != std::string::npos) {
            const std::size_t pid = text.find(' ', at + 8) + 1;
            pids.push_back(static_cast<DWORD>(std::strtoul(text.c_str() + pid, nullptr, 10)));
            at = pid;
        }
        return pids;
    }
    // Whether the updater started this version without arguments in the application
    // folder; the program records itself just after its start, so give it a moment.
    bool restarted(const char *version) const
    {
        const std::string line = std::string("started ") + version + " ";
        for (int i = 0; i < 250; ++i) {
            const std::string text = starts();
            for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
                const std::size_t end = text.find('\n', at);
                const std::string rest = text.substr(at, end - at);
                if (rest.size() > utf8(app).size() + 3 && rest.compare(rest.size() - utf8(app).size() - 3,
                                                                       std::string::npos, " 0 " + utf8(app)) == 0)
                    return true;
            }
            Sleep(20);
        }
        return false;
    }
};

// A process id that no longer names a process: the client has gone already.
DWORD endedPid()
{
    DWORD pid = 0;
    HANDLE process = start(kStandin, {L"--sleep-ms", L"0"}, &pid);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    return pid;
}

// A helper copy of this program holding a file open without FILE_SHARE_DELETE, as a
// scanner does; returns once the file is held.
HANDLE holdFile(const std::wstring &path, int ms, const std::wstring &marker, const std::wstring &log = std::wstring(),
                const std::wstring &awaited = std::wstring())
{
    std::vector<std::wstring> arguments{L"--child", L"hold", path, std::to_wstring(ms), marker};
    if (!log.empty()) {
        arguments.push_back(log);
        arguments.push_back(awaited);
    }
    HANDLE helper = start(wide(selfPath()), arguments);
    for (int i = 0; i < 500 && GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(20);
    return helper;
}

} // namespace

static int runChildRole(int argc, char **argv)
{
    if (argc > 5 && std::strcmp(argv[2], "hold") == 0) {
        int count = 0;
        wchar_t **wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
        HANDLE file = CreateFileW(wideArgs[3], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 3;
        HANDLE marker = CreateFileW(wideArgs[5], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        // Held for the given time, or, given a log and a text, until the log shows the text
        // (with the time as the limit).
        const DWORD limit = static_cast<DWORD>(std::atoi(argv[4]));
        if (count > 7) {
            const std::string awaited = utf8(wideArgs[7]);
            const ULONGLONG start = GetTickCount64();
            while (readAll(wideArgs[6]).find(awaited) == std::string::npos && GetTickCount64() - start < limit)
                Sleep(10);
        } else {
            Sleep(limit);
        }
        CloseHandle(file);
        CloseHandle(marker);
        return 0;
    }
    return 99;
}

class TstUpdaterWin : public QObject
{
    Q_OBJECT

private slots:
    void staticUpdaterStartsFromAnEmptyFolder();
    void installWaitsForTheClientAndRestartsInItsFolder();
    void heldTargetIsRetriedUntilFree();
    void heldTooLongIsRolledBack();
    void badReleaseIsRolledBack();
    void stagedHardLinkIsRefused();
    void damagedJournalIsUndoneFromTheBackups();
    void killDuringTheHealthCheckIsUndone();
};

void TstUpdaterWin::staticUpdaterStartsFromAnEmptyFolder()
{
    Installation inst;
    const std::wstring folder = inst.root + L"\\空的 folder";
    makeFolders(folder);
    const std::wstring copy = folder + L"\\velmora_update.exe";
    QVERIFY(CopyFileW(kUpdater.c_str(), copy.c_str(), TRUE));
    QVERIFY(run(copy, {L"1", L"2"}) == 2);
    QVERIFY(inst.log().find("[updater] command line refused (expected 5 arguments, got 2)") != std::string::npos);
}

void TstUpdaterWin::installWaitsForTheClientAndRestartsInItsFolder()
{
    Installation inst;
    DWORD client = 0;
    HANDLE process = start(inst.app + L"\\Orvex.exe", {L"--sleep-ms", L"1500"}, &client);
    QVERIFY(process != nullptr);
    QVERIFY(inst.runTimed(L"client=20000,health=1500", client) == 0);
    QVERIFY(WaitForSingleObject(process, 0) == WAIT_OBJECT_0);
    CloseHandle(process);
    QVERIFY(inst.log().find("client pid " + std::to_string(client) + " ended") != std::string::npos);
    QVERIFY(inst.installed() == inst.newFiles());
    QVERIFY(inst.restarted("new"));
    QVERIFY(inst.result().find("\"outcome\": \"ok\"") != std::string::npos);
    QVERIFY(GetFileAttributesW((inst.app + L".update").c_str()) == INVALID_FILE_ATTRIBUTES);
    QVERIFY(GetFileAttributesW(inst.staging.c_str()) == INVALID_FILE_ATTRIBUTES);
}

void TstUpdaterWin::heldTargetIsRetriedUntilFree()
{
    Installation inst;
    // Let go once the updater has found the file held when moving it, however slow the
    // machine: the move is then retried and succeeds.
    HANDLE helper = holdFile(inst.app + L"\\b.dll", 20000, inst.root + L"\\held", inst.dataFolder + L"\\updater.log",
                             L"b.dll: held, err=");
    QVERIFY(helper != nullptr);
    QVERIFY(inst.runTimed(L"health=1500", endedPid()) == 0);
    QVERIFY(inst.log().find("preflight: b.dll held by another program, err=32") != std::string::npos);
    QVERIFY(inst.log().find("retries") != std::string::npos);
    QVERIFY(inst.installed() == inst.newFiles());
    QVERIFY(inst.restarted("new"));
    WaitForSingleObject(helper, 10000);
    CloseHandle(helper);
}

void TstUpdaterWin::heldTooLongIsRolledBack()
{
    Installation inst;
    // Held for 90 s; the limits are shortened from 15 s per file and 60 s in all.
    HANDLE helper = holdFile(inst.app + L"\\b.dll", 90000, inst.root + L"\\held");
    QVERIFY(helper != nullptr);
    QVERIFY(inst.runTimed(L"health=1500,retry-file=1500,retry-total=3000", endedPid()) == 1);
    QVERIFY(inst.log().find("gave up after") != std::string::npos);
    QVERIFY(inst.log().find("apply: FAILED err=32") != std::string::npos);
    QVERIFY(inst.installed() == inst.oldSet());
    QVERIFY(inst.restarted("old"));
    QVERIFY(inst.result().find("\"outcome\": \"rolled-back\"") != std::string::npos);
    TerminateProcess(helper, 0);
    WaitForSingleObject(helper, 5000);
    CloseHandle(helper);
}

void TstUpdaterWin::badReleaseIsRolledBack()
{
    Installation inst("v=new exit=1 sleep=0");
    QVERIFY(inst.runTimed(L"health=3000", endedPid()) == 1);
    QVERIFY(inst.log().find("health: FAILED err=1") != std::string::npos);
    QVERIFY(inst.installed() == inst.oldSet());
    QVERIFY(inst.restarted("old"));
    QVERIFY(inst.result().find("\"outcome\": \"rolled-back\"") != std::string::npos);
}

// A staged file that is a second name of a file outside: refused before anything moves,
// the outside file untouched.
void TstUpdaterWin::stagedHardLinkIsRefused()
{
    Installation inst;
    const std::wstring outside = inst.root + L"\\outside.txt";
    QVERIFY(writeAll(outside, "outside"));
    const std::wstring staged = inst.staging + L"\\b.dll";
    QVERIFY(DeleteFileW(staged.c_str()));
    QVERIFY(CreateHardLinkW(staged.c_str(), outside.c_str(), nullptr));
    QVERIFY(inst.runTimed(L"health=1500", endedPid()) == 1);
    QVERIFY(inst.result().find("\"outcome\": \"refused\"") != std::string::npos);
    QVERIFY(inst.result().find("more than one name: b.dll") != std::string::npos);
    QVERIFY(inst.installed() == inst.oldSet());
    QVERIFY(readAll(outside) == "outside");
    QVERIFY(inst.restarted("old"));
}

// Killed after the second file, its journal then damaged: the recovery puts the old set
// back from the backups alone and leaves no work folder.
void TstUpdaterWin::damagedJournalIsUndoneFromTheBackups()
{
    Installation inst;
    QVERIFY(inst.killTimedAt(L"health=1500", L"file 2", endedPid()));
    const std::wstring journal = inst.app + L".update\\journal";
    std::string text = readAll(journal);
    QVERIFY(text.size() > 100);
    text[text.size() / 2] ^= 0x04;
    QVERIFY(writeAll(journal, text));
    QVERIFY(run(kUpdater, {L"--recover", inst.app, L"Orvex.exe"}) == 0);
    QVERIFY(inst.installed() == inst.oldSet());
    QVERIFY(GetFileAttributesW((inst.app + L".update").c_str()) == INVALID_FILE_ATTRIBUTES);
    QVERIFY(inst.result().find("\"outcome\": \"rolled-back\"") != std::string::npos);
    QVERIFY(inst.result().find("journal damaged") != std::string::npos);
}

// Killed while the new version runs within its health check: the recovery undoes the
// install although the new program is still running (its file is moved aside, not
// replaced), and what could not be removed yet goes at the next run.
void TstUpdaterWin::killDuringTheHealthCheckIsUndone()
{
    Installation inst;
    QVERIFY(inst.killTimedAt(L"health=60000", L"health", endedPid()));
    QVERIFY(inst.restarted("new"));
    QVERIFY(run(kUpdater, {L"--recover", inst.app, L"Orvex.exe"}) == 0);
    QVERIFY(inst.installed() == inst.oldSet());
    QVERIFY(inst.result().find("\"outcome\": \"rolled-back\"") != std::string::npos);
    QVERIFY(inst.result().find("health check") != std::string::npos);
    inst.endStartedPrograms();
    QVERIFY(run(kUpdater, {L"--recover", inst.app, L"Orvex.exe"}) == 0);
    QVERIFY(GetFileAttributesW((inst.app + L".update").c_str()) == INVALID_FILE_ATTRIBUTES);
    QVERIFY(inst.installed() == inst.oldSet());
}

int main(int argc, char **argv)
{
    // A copy of this program started by a case does the one thing its arguments name.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return runChildRole(argc, argv);
    QCoreApplication app(argc, argv);
    TstUpdaterWin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updater_win.moc"
