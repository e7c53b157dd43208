/*
 * Turns the argument list into a finished Install or Recover form, or a Bad one with its problem
 * text. The first argument picks the form, the count is checked before any value is read, and the
 * values then pass through the take helpers in order until one refuses. The form is set last, so a
 * result with only some fields filled still reads as Bad.
 */
#include "updater/CommandLine.h"

#include "platform/FileSystem.h"
#include "platform/SafeRelativePath.h"
#include "platform/UpdateFileNames.h"

namespace {

bool hasControlCharacter(const std::string &text)
{
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and pass for a
        // control character without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

bool takeFolder(const std::string &value, const char *what, std::string *out, std::string *problem)
{
    if (!platform::isAbsolutePath(value) || hasControlCharacter(value) || !platform::isValidUtf8(value)) {
        *problem = std::string(what) + " is not an absolute path: \"" + value + "\"";
        return false;
    }
    *out = platform::normalizedPath(value);
    return true;
}

// Both separators are refused on every platform, so "bin\a" fails even where a backslash may be
// part of a name.
bool takeProgramName(const std::string &value, std::string *out, std::string *problem)
{
    // One plain file name inside the application folder.
    if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos
        || !platform::isSafeRelativePath(value)) {
        *problem = "program file name is not a plain file name: \"" + value + "\"";
        return false;
    }
    *out = value;
    return true;
}

} // namespace

CommandLine CommandLine::parse(const std::vector<std::string> &arguments)
{
    CommandLine line;
    if (!arguments.empty() && arguments[0] == platform::updaterRecoverOption()) {
        // The option is one of the 3, hence the minus one in the message.
        if (arguments.size() != 3) {
            line.problem = "the recovery form takes 2 arguments, got " + std::to_string(arguments.size() - 1);
            return line;
        }
        if (!takeFolder(arguments[1], "application folder", &line.appFolder, &line.problem)
            || !takeProgramName(arguments[2], &line.programName, &line.problem))
            return line;
        line.form = Form::Recover;
        return line;
    }
    if (arguments.size() != 5) {
        line.problem = "expected 5 arguments, got " + std::to_string(arguments.size());
        return line;
    }
    const std::string &pid = arguments[0];
    // Ten digits hold the largest accepted id, 4294967295, and keep std::stoll from overflowing
    // and throwing; 9999999999 passes here and fails the range test below.
    bool digits = !pid.empty() && pid.size() <= 10;
    for (const char c : pid)
        digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoll(pid) <= 0 || std::stoll(pid) > 0xffffffffLL) {
        line.problem = "process id is not a positive decimal number: \"" + pid + "\"";
        return line;
    }
    line.clientPid = std::stoll(pid);
    if (!takeFolder(arguments[1], "staging folder", &line.stagingFolder, &line.problem)
        || !takeFolder(arguments[2], "application folder", &line.appFolder, &line.problem)
        || !takeProgramName(arguments[3], &line.programName, &line.problem)
        || !takeFolder(arguments[4], "list file", &line.listFile, &line.problem))
        return line;
    line.form = Form::Install;
    return line;
}
