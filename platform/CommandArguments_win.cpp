/*
 * Splits the process's own wide command line and converts each part, ignoring the parameters of
 * main.
 */
#include "platform/CommandArguments.h"

#include "platform/WideText.h"

#include <windows.h>
#include <shellapi.h>

namespace platform {

std::vector<std::string> commandArguments(int, char **)
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(utf8Text(wide[i]));
    // One block holds the array and its strings, so it is freed after the conversion.
    LocalFree(wide);
    return arguments;
}

} // namespace platform
