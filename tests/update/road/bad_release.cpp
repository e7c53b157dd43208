// A broken release of the client program: it ends with exit code 1 at once. It leaves
// a line in $TMPDIR/road_bad_release.txt first, so that a test can tell that it ran
// (rather than failing to start).

#include <cstdio>
#include <cstdlib>
#include <string>

int main()
{
    if (const char *temp = std::getenv("TMPDIR")) {
        if (std::FILE *trace = std::fopen((std::string(temp) + "/road_bad_release.txt").c_str(), "ab")) {
            std::fputs("ran\n", trace);
            std::fclose(trace);
        }
    }
    return 1;
}
