/*
 * Supplies the three program names with the ".exe" extension Windows programs carry.
 */
#include "platform/UpdateFileNames.h"

namespace platform {

const char *updaterFileName()
{
    return "update.exe";
}

const char *programFileName()
{
    return "Orvex.exe";
}

const char *updaterCopyFileName()
{
    return "velmora_update.exe";
}

} // namespace platform
