#include "platform/UpdateFileNames.h"

namespace platform {

std::string updateWorkFolder(const std::string &appFolder)
{
    std::string folder = appFolder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return folder + ".update";
}

const char *updateLockFileName()
{
    return "lock";
}

const char *updateJournalFileName()
{
    return "journal";
}

const char *updateBackupFolderName()
{
    return "backup";
}

const char *updateBackupManifestFileName()
{
    return "backup.manifest";
}

const char *updateDiscardedFolderName()
{
    return "discarded";
}

const char *updaterLogFileName()
{
    return "updater.log";
}

const char *updaterResultFileName()
{
    return "updater_result.json";
}

const char *updaterRecoverOption()
{
    return "--recover";
}

} // namespace platform
