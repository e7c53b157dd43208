// The updater's test entry point (update_timed): the product's updater with shortened
// time limits and a point to stop at, for the updater's own tests. The product's
// program (main.cpp) has neither; nothing here is read from the environment.
//
//   update_timed [--timings name=ms,...] [--hold-at "<point>" --hold-file <path>] -- <updater arguments>
//
// Names: client, terminated, retry-first, retry-longest, retry-file, retry-total,
// health, recover-lock. At the hold point ("journal", "between <n>", "file <n>",
// "commit") the point is written to the hold file and the process sleeps until it is
// killed.
#include "platform/CommandArguments.h"
#include "platform/InstallFiles.h"
#include "updater/Updater.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {

bool applyTimings(const std::string &list, UpdaterTimings *timings)
{
    const std::map<std::string, int *> fields{
        {"client", &timings->clientExitMs},
        {"terminated", &timings->terminatedExitMs},
        {"retry-first", &timings->retryFirstPauseMs},
        {"retry-longest", &timings->retryLongestPauseMs},
        {"retry-file", &timings->retryPerFileMs},
        {"retry-total", &timings->retryTotalMs},
        {"health", &timings->healthMs},
        {"recover-lock", &timings->recoverLockWaitMs},
    };
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(start, end - start);
        const std::size_t equals = item.find('=');
        const auto field = fields.find(item.substr(0, equals));
        if (equals == std::string::npos || field == fields.end())
            return false;
        *field->second = std::stoi(item.substr(equals + 1));
        start = end + 1;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments = platform::commandArguments(argc, argv);
    UpdaterTimings timings;
    std::string holdAt;
    std::string holdFile;
    std::size_t i = 0;
    for (; i < arguments.size() && arguments[i] != "--"; ++i) {
        if (arguments[i] == "--timings" && i + 1 < arguments.size()) {
            if (!applyTimings(arguments[++i], &timings)) {
                std::fprintf(stderr, "bad --timings\n");
                return 64;
            }
        } else if (arguments[i] == "--hold-at" && i + 1 < arguments.size()) {
            holdAt = arguments[++i];
        } else if (arguments[i] == "--hold-file" && i + 1 < arguments.size()) {
            holdFile = arguments[++i];
        } else {
            std::fprintf(stderr, "unknown test option %s\n", arguments[i].c_str());
            return 64;
        }
    }
    if (i < arguments.size())
        ++i;
    Installer::Checkpoint checkpoint;
    if (!holdAt.empty()) {
        checkpoint = [holdAt, holdFile](const std::string &point) {
            if (point != holdAt)
                return;
            unsigned long error = 0;
            platform::writeFileDurably(holdFile, point + "\n", &error);
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        };
    }
    return Updater(timings, checkpoint)
        .run(std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end()));
}
