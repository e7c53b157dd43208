/*
 * Runs the registered cases in turn, prints PASS or FAIL for each and returns 1 if one failed.
 * fail() only sets g_failed, which main() clears before each case, so a case continues after a
 * failed check.
 */
#include "tests/support/WinCheck.h"

#include <cstring>

namespace wincheck {

namespace {
bool g_failed = false;
} // namespace

std::vector<Case> &registry()
{
    // Created on first use, so registrars in other source files can add cases during static
    // initialization in whatever order they run.
    static std::vector<Case> cases;
    return cases;
}

void fail(const char *file, int line, const std::string &what)
{
    std::printf("  FAIL %s:%d: %s\n", file, line, what.c_str());
    g_failed = true;
}

bool currentFailed()
{
    return g_failed;
}

} // namespace wincheck

// Cases may run a child copy of this program; the first argument names what it does.
int runChildRole(int argc, char **argv);

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return runChildRole(argc, argv);
    int failures = 0;
    for (const wincheck::Case &c : wincheck::registry()) {
        wincheck::g_failed = false;
        c.body();
        std::printf("%s %s\n", wincheck::g_failed ? "FAIL" : "PASS", c.name);
        if (wincheck::g_failed)
            ++failures;
    }
    std::printf("%d cases, %d failed\n", static_cast<int>(wincheck::registry().size()), failures);
    return failures == 0 ? 0 : 1;
}
