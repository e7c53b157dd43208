#pragma once

#include <string>
#include <vector>

// The updater's two command lines:
//   update <pid> <staging folder> <application folder> <program file name> <list file>
//   update --recover <application folder> <program file name>
struct CommandLine
{
    enum class Form { Install, Recover, Bad };

    Form form = Form::Bad;
    // What is wrong with a Bad one.
    std::string problem;

    long long clientPid = 0;
    std::string stagingFolder;
    std::string appFolder;
    std::string programName;
    std::string listFile;

    // Arguments after the program's own name; folders come back normalised ("/").
    static CommandLine parse(const std::vector<std::string> &arguments);
};
