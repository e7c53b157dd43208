/*
 * Turns an install plan into checked text and back. The two serialize methods gather records,
 * share addPlan() for the plan and let recordsText() seal each line; the two parse methods let
 * readRecords() prove the text whole before takePlan() interprets it. Records are recognised by
 * position as well as by keyword, so writer and reader must change together. A failed parse leaves
 * a cleared journal.
 */
#include "updater/InstallJournal.h"

#include "platform/FileSystem.h"
#include "platform/SafeRelativePath.h"

#include <cstdint>
#include <cstdio>
#include <set>

namespace {

const char kJournalHeader[] = "orvex-install-journal 2";
const char kManifestHeader[] = "orvex-install-backup 1";

// CRC-32C (Castagnoli): every burst of up to 32 flipped bits in a record is found.
std::uint32_t crc32c(const std::string &data)
{
    // Built once, at the first call; the language makes this initialisation safe between threads.
    static const auto table = [] {
        struct Table
        {
            std::uint32_t entries[256];
        } t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t crc = i;
            // The polynomial is in its bit-reversed form, so bits leave at the low end and the
            // shift goes right.
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
            t.entries[i] = crc;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : data)
        crc = table.entries[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The record's number goes into the checksum, so a line that was moved, repeated or follows a lost
// one fails although its own text is intact.
std::string checkOf(std::size_t number, const std::string &record)
{
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc32c(std::to_string(number) + " " + record)));
    return hex;
}

// Three records give four lines, the last being "end 3", itself checked as number 3. A record must
// not contain a newline, because the reader would split it there.
std::string recordsText(const std::vector<std::string> &records)
{
    std::string text;
    for (std::size_t i = 0; i < records.size(); ++i)
        text += records[i] + "\t" + checkOf(i, records[i]) + "\n";
    const std::string end = "end " + std::to_string(records.size());
    return text + end + "\t" + checkOf(records.size(), end) + "\n";
}

// The records of a text whose every line passes its check and whose last record counts
// the others; false otherwise.
bool readRecords(const std::string &text, std::vector<std::string> *records)
{
    records->clear();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A last line without its newline was cut short, so the whole text is refused.
        if (end == std::string::npos)
            return false;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The last tab is the separator, since the hexadecimal check contains none; a tab within a
        // path stays part of the record.
        const std::size_t tab = line.rfind('\t');
        if (tab == std::string::npos)
            return false;
        const std::string record = line.substr(0, tab);
        if (line.substr(tab + 1) != checkOf(records->size(), record))
            return false;
        // The size is both this record's number and the count it must state. Text after the end
        // record makes the result false.
        if (record == "end " + std::to_string(records->size()))
            return start == text.size();
        records->push_back(record);
    }
    // Reached when the lines run out before an end record, and for empty text.
    return false;
}

// Takes all that follows the key and one space, so "program a b" yields "a b". An empty value is
// accepted here and left to the caller's checks.
bool takeValue(const std::string &line, const std::string &key, std::string *value)
{
    if (line.compare(0, key.size() + 1, key + " ") != 0)
        return false;
    *value = line.substr(key.size() + 1);
    return true;
}

// These words are stored in the journal and matched again in parse(); changing one makes journals
// already on disk unreadable.
const char *stateName(InstallJournal::State state)
{
    switch (state) {
    case InstallJournal::State::Applying:
        return "applying";
    case InstallJournal::State::Checking:
        return "checking";
    case InstallJournal::State::Committed:
        return "committed";
    case InstallJournal::State::RollingBack:
        return "rolling-back";
    }
    return "applying";
}

// The order is what takePlan() demands: program, folders, then files. A file that existed before
// the install becomes "file 1 lib/a", a new one "file 0 lib/a".
void addPlan(const InstallJournal &journal, std::vector<std::string> *records)
{
    records->push_back("program " + journal.programName);
    for (const std::string &folder : journal.newFolders)
        records->push_back("folder " + folder);
    for (const InstallJournal::Entry &entry : journal.entries)
        records->push_back(std::string("file ") + (entry.existed ? "1 " : "0 ") + entry.path);
}

// The plan from records[first..]: a plain program name, only safe relative paths, each
// once, every new folder on the way to a file.
bool takePlan(const std::vector<std::string> &records, std::size_t first, bool caseInsensitiveNames,
              InstallJournal *journal)
{
    // The fields are filled while the checks still run, so after a false result *journal is partly
    // written and the callers clear it.
    if (first >= records.size() || !takeValue(records[first], "program", &journal->programName)
        || journal->programName.find('/') != std::string::npos || !platform::isSafeRelativePath(journal->programName))
        return false;
    std::set<std::string> files, folders;
    for (std::size_t i = first + 1; i < records.size(); ++i) {
        std::string value;
        if (takeValue(records[i], "folder", &value)) {
            // A folder record after the first file is refused. Duplicates are found by key, so two
            // spellings that share a key count as one folder.
            if (!journal->entries.empty() || !platform::isSafeRelativePath(value)
                || !folders.insert(platform::relativePathKey(value, caseInsensitiveNames)).second)
                return false;
            journal->newFolders.push_back(value);
        } else if (takeValue(records[i], "file", &value) && value.size() > 2 && (value[0] == '0' || value[0] == '1')
                   && value[1] == ' ') {
            // The value is a flag, a space and the path: "1 lib/a" gives "lib/a". The size test
            // above ensures that the path is not empty.
            const std::string path = value.substr(2);
            if (!platform::isSafeRelativePath(path)
                || !files.insert(platform::relativePathKey(path, caseInsensitiveNames)).second)
                return false;
            journal->entries.push_back({path, value[0] == '1'});
        } else {
            return false;
        }
    }
    if (journal->entries.empty())
        return false;
    for (const std::string &folder : journal->newFolders) {
        // The slash keeps folder "lib" from being justified by a file "library/a". Both sides are
        // keys, so they compare under the same case rule.
        const std::string prefix = platform::relativePathKey(folder, caseInsensitiveNames) + "/";
        bool onTheWay = false;
        for (const std::string &file : files)
            onTheWay = onTheWay || file.compare(0, prefix.size(), prefix) == 0;
        if (!onTheWay)
            return false;
    }
    return true;
}

} // namespace

std::string InstallJournal::serialize() const
{
    std::vector<std::string> records{kJournalHeader, std::string("state ") + stateName(state), "app " + appFolder,
                                     "staging " + stagingFolder};
    addPlan(*this, &records);
    return recordsText(records);
}

std::string InstallJournal::serializeManifest() const
{
    std::vector<std::string> records{kManifestHeader};
    addPlan(*this, &records);
    return recordsText(records);
}

bool InstallJournal::parse(const std::string &text, bool caseInsensitiveNames, InstallJournal *journal)
{
    *journal = InstallJournal();
    std::vector<std::string> records;
    std::string state;
    // Five records are the header, state, two folders and the program; the size test comes before
    // the indexing it protects. A plan without files still fails, in takePlan().
    bool ok = readRecords(text, &records) && records.size() >= 5 && records[0] == kJournalHeader
        && takeValue(records[1], "state", &state) && takeValue(records[2], "app", &journal->appFolder)
        && takeValue(records[3], "staging", &journal->stagingFolder) && platform::isAbsolutePath(journal->appFolder)
        && platform::isAbsolutePath(journal->stagingFolder) && takePlan(records, 4, caseInsensitiveNames, journal);
    if (ok) {
        // An unknown word refuses the whole text instead of leaving the default Applying, which
        // would have the install undone.
        if (state == "applying")
            journal->state = State::Applying;
        else if (state == "checking")
            journal->state = State::Checking;
        else if (state == "committed")
            journal->state = State::Committed;
        else if (state == "rolling-back")
            journal->state = State::RollingBack;
        else
            ok = false;
    }
    if (!ok)
        *journal = InstallJournal();
    return ok;
}

bool InstallJournal::parseManifest(const std::string &text, bool caseInsensitiveNames, InstallJournal *journal)
{
    *journal = InstallJournal();
    std::vector<std::string> records;
    // Three records are the header, the program and at least one file. The manifest has no state
    // or folders, so on success those stay at their defaults: Applying and two empty paths.
    const bool ok = readRecords(text, &records) && records.size() >= 3 && records[0] == kManifestHeader
        && takePlan(records, 1, caseInsensitiveNames, journal);
    if (!ok)
        *journal = InstallJournal();
    return ok;
}
