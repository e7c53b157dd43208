#include "platform/ProcessControl.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

void exitProcess(int code)
{
    _exit(code);
}

unsigned long lastErrorCode()
{
    return static_cast<unsigned long>(errno);
}

} // namespace platform
