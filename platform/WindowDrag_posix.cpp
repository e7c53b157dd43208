/*
 * Declines every request without using the handle, which sends callers to their fallback.
 */
#include "platform/WindowDrag.h"

namespace platform {

bool startNativeWindowDrag(std::uintptr_t)
{
    return false;
}

} // namespace platform
