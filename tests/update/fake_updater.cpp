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

int main(int argc, char **argv)
{
    const char *record = std::getenv("ORVEX_FAKE_UPDATER_RECORD");
    if (!record)
        return 2;
    const std::string partial = std::string(record) + ".partial";
    std::FILE *out = std::fopen(partial.c_str(), "wb");
    if (!out)
        return 3;
    std::fprintf(out, "%s\n%d\n", argv[0], argc - 1);
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    if (std::rename(partial.c_str(), record) != 0)
        return 4;
    if (const char *sleepMs = std::getenv("ORVEX_FAKE_UPDATER_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sleepMs)));
    const char *exitCode = std::getenv("ORVEX_FAKE_UPDATER_EXIT");
    return exitCode ? std::atoi(exitCode) : 0;
}
