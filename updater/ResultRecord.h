#pragma once

#include <string>

// updater_result.json in the client's per-user data folder, read, journaled and deleted
// by the client at its next start:
// {"outcome": "ok" | "rolled-back" | "refused", "reason": "...", "files": N}
class ResultRecord
{
public:
    static bool write(const std::string &dataFolder, const std::string &outcome, const std::string &reason, int files);
};
