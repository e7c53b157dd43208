#pragma once

// The line protocol and exit codes shared by the layout script and the runner that
// reads it. The runner parses with these constants, the stand-in script of the tests
// speaks them, and a contract test compares them with what the real script prints,
// so the three cannot drift apart.
namespace LayoutProtocol {

// Every protocol line on standard output starts with this prefix (case matters).
inline constexpr char kLinePrefix[] = "PREP ";
// First token after the prefix: a stage report or an error code.
inline constexpr char kStageKey[] = "stage=";
inline constexpr char kErrorKey[] = "error=";

// Stage names, in the order the script can report them.
inline constexpr char kStageEngine[] = "engine";
inline constexpr char kStageCleanup[] = "cleanup";
inline constexpr char kStageConvert[] = "convert";
inline constexpr char kStageLayout[] = "layout";
inline constexpr char kStageProgress[] = "progress";
inline constexpr char kStageLines[] = "lines";
inline constexpr char kStageDone[] = "done";

// Each stage with the keys of the key=value fields that follow it on its line,
// separated by single spaces (what the page receives as the stage's extra text).
struct StageShape
{
    const char *name;
    const char *fieldKeys; // space-separated, empty when the stage has no fields
};
inline constexpr StageShape kStages[] = {
    {kStageEngine, "engine"},
    {kStageCleanup, "docs"},
    {kStageConvert, ""},
    {kStageLayout, "pages"},
    {kStageProgress, "done total"},
    {kStageLines, "total"},
    {kStageDone, "pages paragraphs engine"},
};

// Engine names, in the engine stage line, in prep.json and from prepEngine(): WPS
// and Word through the PowerShell script, LibreOffice through its own program.
inline constexpr char kEngineWps[] = "wps";
inline constexpr char kEngineWord[] = "word";
inline constexpr char kEngineLibreOffice[] = "libreoffice";

// Error codes after "error=".
inline constexpr char kErrorNoEngine[] = "no-engine";
inline constexpr char kErrorEngineBusy[] = "engine-busy";
inline constexpr char kErrorOpenFailed[] = "open-failed";
inline constexpr char kErrorPrepFailed[] = "prep-failed";

// The LibreOffice program's own codes besides: a document refused before the
// office opens it (a package built to exhaust it, a DTD), and the office gone
// while it laid the document out.
inline constexpr char kErrorUnsafeDocument[] = "unsafe-document";
inline constexpr char kErrorEngineCrashed[] = "engine-crashed";

// Process exit codes of the script.
inline constexpr int kExitOk = 0;
inline constexpr int kExitMissingArguments = 2;
inline constexpr int kExitNoEngine = 3;
inline constexpr int kExitOpenFailed = 4;
inline constexpr int kExitWatchdog = 5;

// Each error code, in the order the script can report them, with the exit code
// the script ends with after reporting it ("prep-failed" ends normally).
struct ErrorExit
{
    const char *code;
    int exitCode;
};
inline constexpr ErrorExit kErrors[] = {
    {kErrorNoEngine, kExitNoEngine},
    {kErrorEngineBusy, kExitNoEngine},
    {kErrorOpenFailed, kExitOpenFailed},
    {kErrorPrepFailed, kExitOk},
};

// Every exit code the script itself chooses.
inline constexpr int kExitCodes[] = {kExitOk, kExitMissingArguments, kExitNoEngine, kExitOpenFailed,
                                     kExitWatchdog};

// The LibreOffice program ends with a code of its own after every failure, so that
// the page hears its reason rather than of a missing result.
inline constexpr int kExitLayoutFailed = 6;
inline constexpr int kExitEngineCrashed = 7;
inline constexpr ErrorExit kOfficeErrors[] = {
    {kErrorNoEngine, kExitNoEngine},
    {kErrorEngineBusy, kExitNoEngine},
    {kErrorOpenFailed, kExitOpenFailed},
    {kErrorUnsafeDocument, kExitOpenFailed},
    {kErrorPrepFailed, kExitLayoutFailed},
    {kErrorEngineCrashed, kExitEngineCrashed},
};
inline constexpr int kOfficeExitCodes[] = {kExitOk,       kExitMissingArguments, kExitNoEngine,     kExitOpenFailed,
                                           kExitWatchdog, kExitLayoutFailed,     kExitEngineCrashed};

// Where the LibreOffice program goes after the office crashed on a document: the
// kept office first, then once more in a fresh one, then a fresh one opening a
// reduced copy of the document (what does not change the pages left out), which
// does not share the load path that crashed. The names are the program's -Road.
inline constexpr const char *kOfficeRoads[] = {"kept", "fresh", "reduced"};

// Result files in the job folder.
inline constexpr char kPrepJsonName[] = "prep.json";
inline constexpr char kPagemapJsonName[] = "pagemap.json";
inline constexpr char kConvertedDocxName[] = "converted.docx";

// The LibreOffice program's sign of life while the office works on a step that
// reports nothing itself: a busy line when the step begins and then every second
// and a half, "PREP stage=busy step=<step> seconds=<whole seconds in the step>".
// It comes after the engine (or cleanup) line and before the layout line, the
// convert line among them: open, count, and for another format convert, count.
inline constexpr char kStageBusy[] = "busy";
inline constexpr char kBusyStepOpen[] = "open";       // the office loads the document
inline constexpr char kBusyStepConvert[] = "convert"; // it writes the .docx of another format
inline constexpr char kBusyStepCount[] = "count";     // it lays the document out and counts its pages
inline constexpr const char *kBusySteps[] = {kBusyStepOpen, kBusyStepConvert, kBusyStepCount};
// The stages only the LibreOffice program reports, shaped as kStages.
inline constexpr StageShape kOfficeStages[] = {
    {kStageBusy, "step seconds"},
};

} // namespace LayoutProtocol
