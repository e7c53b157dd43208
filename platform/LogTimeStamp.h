#pragma once

#include <string>

namespace platform {

// The local time as the client's logs stamp their lines: "MM-dd HH:mm:ss.zzz".
std::string logTimeStamp();

} // namespace platform
