#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments after its own name, in UTF-8 (Windows reads them from the
// wide command line, so non-ASCII paths arrive whole).
std::vector<std::string> commandArguments(int argc, char **argv);

} // namespace platform
