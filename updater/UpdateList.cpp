/*
 * Cuts the list text into lines, checks that each is an acceptable relative path not named before,
 * and collects them in order. The first bad line ends the parse with a reason, and the entries
 * accepted before it stay in the output.
 */
#include "updater/UpdateList.h"

#include "platform/SafeRelativePath.h"

#include <set>

namespace {

// Control characters shown as \xNN so that a log line stays one line.
std::string printable(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Quote and backslash are escaped too, since the result is shown between quotes.
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace

bool UpdateList::parse(const std::string &content, bool caseInsensitiveNames, std::vector<std::string> *entries,
                       std::string *reason)
{
    entries->clear();
    std::string text = content;
    // Left in place, the mark would become part of the first path.
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0)
        text.erase(0, 3);
    if (!platform::isValidUtf8(text)) {
        *reason = "list file is not valid UTF-8";
        return false;
    }
    std::set<std::string> seen;
    std::size_t start = 0;
    int lineNumber = 0;
    // A final line feed adds no empty entry: for "a\nb\n" start reaches 4, the size, after b. An
    // empty line in between does become an entry and goes through the path check.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string entry = text.substr(start, end - start);
        if (!entry.empty() && entry.back() == '\r')
            entry.pop_back();
        start = end + 1;
        ++lineNumber;
        if (!platform::isSafeRelativePath(entry)) {
            *reason = "list line " + std::to_string(lineNumber) + " is not a safe relative path: \"" + printable(entry)
                + "\"";
            return false;
        }
        // The set holds comparison keys, while entries keeps the spelling of the list.
        if (!seen.insert(platform::relativePathKey(entry, caseInsensitiveNames)).second) {
            *reason = "list line " + std::to_string(lineNumber) + " repeats an earlier entry: \"" + entry + "\"";
            return false;
        }
        entries->push_back(entry);
    }
    // Empty content, or a byte-order mark alone, ends here.
    if (entries->empty()) {
        *reason = "list file names no file";
        return false;
    }
    return true;
}
