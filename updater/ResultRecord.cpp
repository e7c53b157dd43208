/*
 * Builds a one-line JSON object from an outcome, a reason and a file count, and writes it durably
 * into the data folder, which is created first if needed.
 */
#include "updater/ResultRecord.h"

#include "platform/FileSystem.h"
#include "platform/UpdateFileNames.h"

#include <cstdio>

namespace {

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and be escaped as control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

} // namespace

bool ResultRecord::write(const std::string &dataFolder, const std::string &outcome, const std::string &reason,
                         int files)
{
    if (dataFolder.empty())
        return false;
    unsigned long error = 0;
    if (!platform::makeFolderPath(dataFolder, &error))
        return false;
    const std::string text = "{\"outcome\": " + jsonString(outcome) + ", \"reason\": " + jsonString(reason)
        + ", \"files\": " + std::to_string(files) + "}\n";
    return platform::writeFileDurably(platform::joinPath(dataFolder, platform::updaterResultFileName()), text,
                                      &error);
}
