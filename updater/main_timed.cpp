// The updater's test entry point (update_timed): the product's updater with shortened
// time limits and a point to stop at, for the updater's own tests. The product's
// program (main.cpp) has neither; nothing here is read from the environment.
//
//   update_timed [--timings name=ms,...] [--hold-at "<point>" --hold-file <path> [--release-file <path>]]
//                [--cut-at <n> --cut-kind kill|power] [--count-file <path>] -- <updater arguments>
//
// Names: client, terminated, retry-first, retry-longest, retry-file, retry-total,
// health, recover-lock. At the hold point ("validated", "preflight", "journal",
// "between <n>", "file <n>", "commit", "health", "checked") the point is written to the hold file
// and the process sleeps until it is killed, or with a release file until that file
// exists. With --cut-at, a recorder under the file operations ends the process before
// operation n (counted from 1) below the parent of the application folder, as a kill or
// as a power cut that leaves every file and folder there as it was at its last flush;
// --count-file receives the number of operations of a run that ends by itself.
#include "platform/CommandArguments.h"
#include "platform/FileSystem.h"
#include "updater/PowerCutRecorder.h"
#include "updater/Updater.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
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

// The test options before "--".
struct Options
{
    UpdaterTimings timings;
    std::string holdAt;
    std::string holdFile;
    std::string releaseFile;
    std::string countFile;
    long cutAt = 0;
    PowerCutRecorder::Cut cut = PowerCutRecorder::Cut::None;
};

// Reads the options up to "--" into *options; *rest is the index of the updater's first
// argument. False after a message on a bad option.
bool parseOptions(const std::vector<std::string> &arguments, Options *options, std::size_t *rest)
{
    std::size_t i = 0;
    for (; i < arguments.size() && arguments[i] != "--"; ++i) {
        const bool hasValue = i + 1 < arguments.size();
        if (arguments[i] == "--timings" && hasValue) {
            if (!applyTimings(arguments[++i], &options->timings)) {
                std::fprintf(stderr, "bad --timings\n");
                return false;
            }
        } else if (arguments[i] == "--hold-at" && hasValue) {
            options->holdAt = arguments[++i];
        } else if (arguments[i] == "--hold-file" && hasValue) {
            options->holdFile = arguments[++i];
        } else if (arguments[i] == "--release-file" && hasValue) {
            options->releaseFile = arguments[++i];
        } else if (arguments[i] == "--count-file" && hasValue) {
            options->countFile = arguments[++i];
        } else if (arguments[i] == "--cut-at" && hasValue) {
            options->cutAt = std::stol(arguments[++i]);
        } else if (arguments[i] == "--cut-kind" && hasValue) {
            const std::string kind = arguments[++i];
            options->cut = kind == "power" ? PowerCutRecorder::Cut::Power : PowerCutRecorder::Cut::Kill;
        } else {
            std::fprintf(stderr, "unknown test option %s\n", arguments[i].c_str());
            return false;
        }
    }
    *rest = i < arguments.size() ? i + 1 : i;
    return true;
}

// Stops at the hold point until killed or released.
Installer::Checkpoint holdCheckpoint(const Options &options)
{
    if (options.holdAt.empty())
        return Installer::Checkpoint();
    return [holdAt = options.holdAt, holdFile = options.holdFile,
            releaseFile = options.releaseFile](const std::string &point) {
        if (point != holdAt)
            return;
        unsigned long error = 0;
        platform::writeFileDurably(holdFile, point + "\n", &error);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(releaseFile.empty() ? 3600000 : 10));
            if (!releaseFile.empty() && platform::pathKind(releaseFile, &error) == platform::PathKind::File)
                return;
        }
    };
}

// The cut recorder the options ask for, or none; false after a message when it cannot be.
bool makeRecorder(const Options &options, const std::vector<std::string> &updaterArguments,
                  std::unique_ptr<PowerCutRecorder> *recorder)
{
    if (options.cut == PowerCutRecorder::Cut::None && options.countFile.empty())
        return true;
    if (!PowerCutRecorder::available()) {
        std::fprintf(stderr, "no cut recorder on this system\n");
        return false;
    }
    // Below the parent of the application folder: it, its work folder and the staging folder.
    const std::size_t appAt = !updaterArguments.empty() && updaterArguments[0] == "--recover" ? 1 : 2;
    if (updaterArguments.size() <= appAt) {
        std::fprintf(stderr, "no application folder to record under\n");
        return false;
    }
    *recorder = std::make_unique<PowerCutRecorder>(
        platform::parentFolder(platform::normalizedPath(updaterArguments[appAt])), options.cutAt, options.cut,
        options.countFile);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments = platform::commandArguments(argc, argv);
    Options options;
    std::size_t rest = 0;
    if (!parseOptions(arguments, &options, &rest))
        return 64;
    const std::vector<std::string> updaterArguments(arguments.begin() + static_cast<std::ptrdiff_t>(rest),
                                                    arguments.end());
    std::unique_ptr<PowerCutRecorder> recorder;
    if (!makeRecorder(options, updaterArguments, &recorder))
        return 64;
    if (recorder)
        platform::InstallFolder::setObserver(recorder.get());
    const int code = Updater(options.timings, holdCheckpoint(options)).run(updaterArguments);
    platform::InstallFolder::setObserver(nullptr);
    return code;
}
