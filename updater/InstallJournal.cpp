#include "updater/InstallJournal.h"

namespace {

const char kHeader[] = "orvex-install-journal 1";

const char *stateName(InstallJournal::State state)
{
    switch (state) {
    case InstallJournal::State::Applying:
        return "applying";
    case InstallJournal::State::Committed:
        return "committed";
    case InstallJournal::State::RollingBack:
        return "rolling-back";
    }
    return "applying";
}

bool takeValue(const std::string &line, const std::string &key, std::string *value)
{
    if (line.compare(0, key.size() + 1, key + " ") != 0)
        return false;
    *value = line.substr(key.size() + 1);
    return true;
}

} // namespace

std::string InstallJournal::serialize() const
{
    std::string text = std::string(kHeader) + "\n";
    text += std::string("state ") + stateName(state) + "\n";
    text += "app " + appFolder + "\n";
    text += "staging " + stagingFolder + "\n";
    text += "program " + programName + "\n";
    for (const std::string &folder : newFolders)
        text += "folder " + folder + "\n";
    for (const Entry &entry : entries)
        text += std::string("file ") + (entry.existed ? "1 " : "0 ") + entry.path + "\n";
    text += "end\n";
    return text;
}

bool InstallJournal::parse(const std::string &text, InstallJournal *journal)
{
    *journal = InstallJournal();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 6 || lines.front() != kHeader || lines.back() != "end")
        return false;
    std::string state;
    if (!takeValue(lines[1], "state", &state) || !takeValue(lines[2], "app", &journal->appFolder)
        || !takeValue(lines[3], "staging", &journal->stagingFolder)
        || !takeValue(lines[4], "program", &journal->programName))
        return false;
    if (state == "applying")
        journal->state = State::Applying;
    else if (state == "committed")
        journal->state = State::Committed;
    else if (state == "rolling-back")
        journal->state = State::RollingBack;
    else
        return false;
    for (std::size_t i = 5; i + 1 < lines.size(); ++i) {
        std::string value;
        if (takeValue(lines[i], "folder", &value)) {
            journal->newFolders.push_back(value);
        } else if (takeValue(lines[i], "file", &value) && value.size() > 2 && (value[0] == '0' || value[0] == '1')
                   && value[1] == ' ') {
            journal->entries.push_back({value.substr(2), value[0] == '1'});
        } else {
            return false;
        }
    }
    return true;
}
