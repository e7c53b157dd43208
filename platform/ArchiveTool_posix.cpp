/*
 * Names bsdtar without a folder and gives it a UTF-8 locale.
 */
#include "platform/ArchiveTool.h"

namespace platform {

std::wstring archiveToolProgram()
{
    return L"bsdtar";
}

std::vector<std::pair<std::wstring, std::wstring>> archiveToolEnvironment()
{
    return {{L"LC_ALL", L"C.UTF-8"}};
}

} // namespace platform
