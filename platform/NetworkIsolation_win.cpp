#include "platform/NetworkIsolation.h"

namespace platform {

bool enterOwnNetwork()
{
    // Windows has no network namespaces of a process's own.
    return false;
}

} // namespace platform
