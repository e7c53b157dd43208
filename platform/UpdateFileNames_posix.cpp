/*
 * Supplies the three program names that carry no extension on these systems.
 */
#include "platform/UpdateFileNames.h"

namespace platform {

const char *updaterFileName()
{
    return "update";
}

const char *programFileName()
{
    return "Orvex";
}

const char *updaterCopyFileName()
{
    return "velmora_update";
}

} // namespace platform
