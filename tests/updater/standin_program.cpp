// A stand-in for the client program in the updater's tests. What it does is written in
// a trailer at the end of its own file ("\n#standin v=<name> exit=<code> sleep=<ms>\n"),
// so the old and the new version of one installation differ in content and behaviour,
// and a restarted copy (started without arguments) behaves as its version says.
// "--sleep-ms <ms>" overrides the sleep (the test starting it as the client).
// Each start appends "started <name> <pid> <arguments given>" to the file named by
// ORVEX_STANDIN_RECORD, the test's own variable.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    std::string name = "plain";
    int exitCode = 0;
    long sleepMs = 0;
    const std::size_t at = content.rfind("\n#standin ");
    if (at != std::string::npos && content.size() - at < 200) {
        char version[64] = {0};
        std::sscanf(content.c_str() + at, "\n#standin v=%63s exit=%d sleep=%ld", version, &exitCode, &sleepMs);
        name = version;
    }
    if (argc == 3 && std::strcmp(argv[1], "--sleep-ms") == 0)
        sleepMs = std::atol(argv[2]);
    if (const char *record = std::getenv("ORVEX_STANDIN_RECORD")) {
        if (FILE *file = std::fopen(record, "a")) {
            std::fprintf(file, "started %s %ld %d\n", name.c_str(), static_cast<long>(getpid()), argc - 1);
            std::fclose(file);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return exitCode;
}
