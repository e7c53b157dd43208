// The program the updater restarts in the benchmark: notes the monotonic time of its
// start in the file named by ORVEX_BENCH_STAMP (the benchmark's own variable) and ends.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (const char *path = std::getenv("ORVEX_BENCH_STAMP")) {
        if (FILE *file = std::fopen(path, "w")) {
            std::fprintf(file, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fclose(file);
        }
    }
    return 0;
}
