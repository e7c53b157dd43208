// Stands in for the external updater: writes how it was started to the file named by
// ORVEX_FAKE_UPDATER_RECORD (the program path, the argument count, then one argument
// per line) and ends. The record appears whole or not at all. Then, when asked,
// ORVEX_FAKE_UPDATER_SLEEP_MS lets it go on that long, and ORVEX_FAKE_UPDATER_EXIT
// gives its exit code (0 otherwise).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

namespace {
// The narrow command line loses what the code page cannot hold: the program's path and
// its arguments come from the wide one, written as UTF-8.
std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::vector<std::string> startedAs(int, char **)
{
    std::vector<std::string> started;
    wchar_t path[32768];
    const DWORD size = GetModuleFileNameW(nullptr, path, 32768);
    started.push_back(size ? utf8(path) : std::string());
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i)
        started.push_back(utf8(wide[i]));
    LocalFree(wide);
    return started;
}

bool replaceFile(const std::string &from, const char *to)
{
    return MoveFileExA(from.c_str(), to, MOVEFILE_REPLACE_EXISTING) != 0;
}
} // namespace
#else
namespace {
std::vector<std::string> startedAs(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

bool replaceFile(const std::string &from, const char *to)
{
    return std::rename(from.c_str(), to) == 0;
}
} // namespace
#endif

int main(int argc, char **argv)
{
    const std::vector<std::string> started = startedAs(argc, argv);
    const char *record = std::getenv("ORVEX_FAKE_UPDATER_RECORD");
    if (!record)
        return 2;
    const std::string partial = std::string(record) + ".partial";
    std::FILE *out = std::fopen(partial.c_str(), "wb");
    if (!out)
        return 3;
    std::fprintf(out, "%s\n%d\n", started[0].c_str(), int(started.size()) - 1);
    for (std::size_t i = 1; i < started.size(); ++i)
        std::fprintf(out, "%s\n", started[i].c_str());
    std::fclose(out);
    if (!replaceFile(partial, record))
        return 4;
    if (const char *sleepMs = std::getenv("ORVEX_FAKE_UPDATER_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sleepMs)));
    const char *exitCode = std::getenv("ORVEX_FAKE_UPDATER_EXIT");
    return exitCode ? std::atoi(exitCode) : 0;
}
