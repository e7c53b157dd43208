/*
 * Builds the names and paths the update steps share, so that both sides of an install agree on
 * them. Most are fixed text to be joined to a folder by the caller; only the work folder and
 * package name are put together here.
 */
#include "platform/UpdateFileNames.h"

#include "platform/UpdateProtocolNames.h"

namespace platform {

std::string updateWorkFolder(const std::string &appFolder)
{
    std::string folder = appFolder;
    // Without this the suffix would name a child of the folder, not its sibling: "/opt/app//" is
    // cut to "/opt/app" first. A lone "/" is kept.
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return folder + ORVEX_UPDATE_WORK_SUFFIX;
}

const char *updateStagingFolderName()
{
    return ORVEX_UPDATE_STAGING_FOLDER;
}

const char *updateListFileName()
{
    return ORVEX_UPDATE_LIST_FILE;
}

std::string updatePackageFileName(const std::string &version)
{
    return ORVEX_UPDATE_PACKAGE_PREFIX + version + ORVEX_UPDATE_PACKAGE_SUFFIX;
}

const char *uninstallEntryName()
{
    return ORVEX_UNINSTALL_KEY_NAME;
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
