// Stands in for Windows PowerShell running the layout script: it takes the same
// command line, speaks the script's side of the line protocol and writes the result
// files. The document's name (up to its first dot) picks the behaviour, so a test
// chooses it with the name it passes to prepBegin; any other name runs a success.
//
// Besides the protocol it leaves two files in the output folder for the tests:
// "invocation.txt" (this program's own path, then one argument per line) and "pid".

#include "layout/LayoutProtocol.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace pp = LayoutProtocol;

namespace {

int g_termMarker = -1;

void onTerm(int)
{
    // Only async-signal-safe calls here.
    if (g_termMarker >= 0)
        (void)!write(g_termMarker, "term\n", 5);
}

void say(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void line(const std::string &text)
{
    say(text + "\r\n");
}

void stage(const std::string &name, const std::string &extra = {})
{
    line(std::string(pp::kLinePrefix) + pp::kStageKey + name + (extra.empty() ? "" : " " + extra));
}

void error(const char *code)
{
    line(std::string(pp::kLinePrefix) + pp::kErrorKey + code);
}

void complain(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void writeFile(const fs::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

[[noreturn]] void hangForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// This program's own path, and its arguments as the program's start-up code splits
// them; on Windows from the wide command line, since the narrow one loses what the
// code page cannot hold. All text is UTF-8.
#ifdef _WIN32
std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::string ownPath()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return size ? fs::path(std::wstring(path, size)).u8string() : std::string();
}

std::vector<std::string> arguments(int, char **)
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(utf8(wide[i]));
    LocalFree(wide);
    return args;
}
#else
std::string ownPath()
{
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).u8string();
}

std::vector<std::string> arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}
#endif

// Ends as a crashed program does: on Windows with an exception status (abort() there
// is an ordinary exit with code 3), elsewhere with a signal.
[[noreturn]] void crash()
{
#ifdef _WIN32
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0xC0000409); // what a fast fail ends with
#endif
    std::abort();
}

// Paths in the result files use forward slashes, as the real script writes them.
std::string forward(std::string path)
{
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

bool endsWithDocx(const std::string &name)
{
    if (name.size() < 5)
        return false;
    std::string tail = name.substr(name.size() - 5);
    for (char &c : tail)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".docx";
}

struct Run
{
    fs::path doc;
    fs::path outDir;
    std::string engine = "wps";

    std::string pagemapPath() const { return forward((outDir / pp::kPagemapJsonName).u8string()); }

    // Writes the results as a successful layout does; returns the .docx reported.
    std::string writeResults(const std::string &pagemapOverride = {}) const
    {
        std::string docx = forward(doc.u8string());
        std::string format = "docx";
        if (!endsWithDocx(doc.filename().u8string())) {
            stage(pp::kStageConvert);
            fs::copy_file(doc, outDir / pp::kConvertedDocxName, fs::copy_options::overwrite_existing);
            docx = forward((outDir / pp::kConvertedDocxName).u8string());
            format = "doc";
        }
        stage(pp::kStageLayout, "pages=3");
        stage(pp::kStageLines, "total=3");
        writeFile(outDir / pp::kPagemapJsonName,
                  "{\"totalPages\": 3, \"paragraphs\": [[1,1],[1,2],[3,3]], \"sections\": [[1,3]], "
                  "\"linesPerPage\": [40,38,12]}");
        writeFile(outDir / pp::kPrepJsonName,
                  "{\"docx\": \"" + docx + "\", \"pagemap\": \""
                      + (pagemapOverride.empty() ? pagemapPath() : pagemapOverride)
                      + "\", \"sourceFormat\": \"" + format + "\", \"engine\": \"" + engine + "\"}");
        stage(pp::kStageDone, "pages=3 paragraphs=3 engine=" + engine);
        return docx;
    }
};

std::string argument(const std::vector<std::string> &args, const std::string &name)
{
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return {};
}

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    // The protocol's bytes as they are written, CR LF included: no text-mode translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> args = arguments(argc, argv);
    Run run;
    run.doc = fs::u8path(argument(args, "-DocPath"));
    run.outDir = fs::u8path(argument(args, "-OutDir"));
    if (run.doc.empty() || run.outDir.empty()) {
        complain("DocPath and OutDir are required\r\n");
        return pp::kExitMissingArguments;
    }

    const std::string name = run.doc.filename().u8string();
    const std::string scenario = name.substr(0, name.find('.'));
    if (scenario == "hang-stubborn") {
        // Ignores the polite stop, noting that it came; only a kill ends it. Set up
        // before anything else, so that a stop that comes early finds it ready.
        g_termMarker = ::open((run.outDir / "term-received").u8string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::signal(SIGTERM, onTerm);
    }

    {
        std::ofstream invocation(run.outDir / "invocation.txt", std::ios::binary | std::ios::trunc);
        invocation << forward(ownPath()) << '\n';
        for (const std::string &arg : args)
            invocation << arg << '\n';
    }
    writeFile(run.outDir / "pid", std::to_string(getpid()));

    if (scenario == "hang" || scenario == "hang-stubborn") {
        stage(pp::kStageEngine, "engine=wps");
        hangForever();
    }
    if (scenario == "missing-args") {
        complain("DocPath and OutDir are required\r\n");
        return pp::kExitMissingArguments;
    }
    if (scenario == "no-engine") {
        error(pp::kErrorNoEngine);
        return pp::kExitNoEngine;
    }
    if (scenario == "engine-busy") {
        complain("New-Object : Retrieving the COM class factory failed\r\n    + FullyQualifiedErrorId : "
                 "NoCOMClassIdentified\r\n");
        error(pp::kErrorEngineBusy);
        return pp::kExitNoEngine;
    }
    if (scenario == "open-failed") {
        stage(pp::kStageEngine, "engine=word");
        error(pp::kErrorOpenFailed);
        return pp::kExitOpenFailed;
    }
    if (scenario == "prep-failed") {
        stage(pp::kStageEngine, "engine=wps");
        stage(pp::kStageConvert);
        error(pp::kErrorPrepFailed);
        return pp::kExitOk;
    }
    if (scenario == "own-code") {
        // A code of a newer script, which this build does not know.
        stage(pp::kStageEngine, "engine=wps");
        error("disk-full");
        return pp::kExitOpenFailed;
    }
    if (scenario == "watchdog") {
        stage(pp::kStageEngine, "engine=wps");
        return pp::kExitWatchdog;
    }
    if (scenario == "exit1") {
        complain("Resolve-Path : Cannot find path because it does not exist.\r\n");
        return 1;
    }
    if (scenario == "crash") {
        crash();
    }
    if (scenario == "crash-after-error") {
        error(pp::kErrorEngineBusy);
        crash();
    }
    if (scenario == "stderr-flood") {
        // 12 + 4000 + 15 + 1000 + 12 bytes: only the last 2048 are to be kept.
        complain("FLOOD-START\n" + std::string(4000, 'x') + "\n\t  line  two\r\n" + std::string(1000, 'y')
                 + " FLOOD-END \n");
        return 1;
    }
    if (scenario == "json-invalid") {
        writeFile(run.outDir / pp::kPrepJsonName, "{\"pagemap\": ");
        return pp::kExitOk;
    }
    if (scenario == "json-array") {
        writeFile(run.outDir / pp::kPrepJsonName, "[\"pagemap\"]");
        return pp::kExitOk;
    }
    if (scenario == "json-no-pagemap") {
        writeFile(run.outDir / pp::kPrepJsonName, "{\"docx\": \"" + forward(run.doc.u8string())
                                                      + "\", \"sourceFormat\": \"docx\", \"engine\": \"word\"}");
        return pp::kExitOk;
    }
    if (scenario == "json-missing-file") {
        stage(pp::kStageEngine, "engine=wps");
        run.writeResults(forward((run.outDir / "elsewhere.json").u8string()));
        return pp::kExitOk;
    }
    if (scenario == "stages") {
        // What the runner must pick out of a noisy output.
        say("WARNING: The names of some imported commands include unapproved verbs.\r\n");
        line("   PREP stage=engine engine=wps   ");
        line("prep stage=lowercase");
        line("PREPstage=glued");
        line("PREP unknown=token");
        line("PREP stage=note a  b c");
        // One line in two writes, the second well after the first was read.
        say("PREP stage=progress do");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        say("ne=800 total=3206\r\n");
        line("PREP stage=cleanup docs=2");
        run.writeResults();
        return pp::kExitOk;
    }

    if (scenario == "word")
        run.engine = "word";
    if (scenario == "noisy")
        complain("WARNING: harmless\r\n");
    stage(pp::kStageEngine, "engine=" + run.engine);
    run.writeResults();
    return pp::kExitOk;
}
