/*
 * Appends stamped lines to one log file, rotating it by size before the append; errors are
 * dropped, so callers never learn that a line was lost.
 */
#include "updater/UpdaterLog.h"

#include "platform/FileSystem.h"
#include "platform/LogTimeStamp.h"
#include "platform/UpdateFileNames.h"

#include <cstdint>

namespace {

constexpr std::uint64_t kRotateAbove = 1048576;

} // namespace

UpdaterLog::UpdaterLog(const std::string &folder)
    : m_folder(folder)
    , m_path(folder.empty() ? std::string() : platform::joinPath(folder, platform::updaterLogFileName()))
{
}

void UpdaterLog::write(const std::string &message)
{
    // An empty folder gave an empty path, which turns logging off.
    if (m_path.empty())
        return;
    unsigned long error = 0;
    // Stays false after a failure, so the next write tries again.
    if (!m_folderMade)
        m_folderMade = platform::makeFolderPath(m_folder, &error);
    std::uint64_t size = 0;
    // At 1048575 bytes the file still takes one more line; a failed move leaves the append to go
    // ahead regardless.
    if (platform::fileSize(m_path, &size, &error) && size >= kRotateAbove)
        platform::moveFile(m_path, m_path + ".old", true, &error);
    platform::appendToFile(m_path, "[" + platform::logTimeStamp() + "] [updater] " + message + "\n", &error);
}

void UpdaterLog::step(const std::string &name, bool ok, unsigned long error, long long elapsedMs,
                      const std::string &detail)
{
    std::string line = name + (ok ? ": ok" : ": FAILED") + " err=" + std::to_string(error) + " "
        + std::to_string(elapsedMs) + " ms";
    if (!detail.empty())
        line += " - " + detail;
    write(line);
}
