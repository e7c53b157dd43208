#pragma once

#include <string>

// The updater's own log, updater.log in the client's per-user data folder: one line per
// event, "[MM-dd HH:mm:ss.zzz] [updater] ...", opened, appended and closed each time,
// so a killed updater leaves every line it wrote. Kept to about 1 MiB with one ".old".
class UpdaterLog
{
public:
    explicit UpdaterLog(const std::string &folder);

    void write(const std::string &message);
    // One step: its name, whether it worked, the system error code and how long it
    // took, then what the reader needs to know.
    void step(const std::string &name, bool ok, unsigned long error, long long elapsedMs,
              const std::string &detail = std::string());

    const std::string &path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
    bool m_folderMade = false;
};
