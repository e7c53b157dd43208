#pragma once

#include <string>
#include <vector>

// The list of files to install (ota_delta.txt): one relative path per line, UTF-8 with
// or without a byte-order mark, lines ended by LF or CR LF.
class UpdateList
{
public:
    // False with a reason when the whole update must be refused: invalid UTF-8, no
    // entry, an entry that breaks the safe relative path rule, or a duplicate (compared
    // without case where the file system ignores it).
    static bool parse(const std::string &content, bool caseInsensitiveNames, std::vector<std::string> *entries,
                      std::string *reason);
};
