/*
 * Copies the arguments byte for byte, from index 1 because argv[0] is the program's name.
 */
#include "platform/CommandArguments.h"

namespace platform {

std::vector<std::string> commandArguments(int argc, char **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

} // namespace platform
