/*
 * Builds the command that runs the compiled-in layout script under Windows PowerShell. command()
 * needs the script as a file first and gives no command when writeOut returns an empty path. Both
 * it and available() look the interpreter up afresh through program(), so nothing is cached
 * between calls.
 */
#include "layout/PowerShellRunner.h"

#include "layout/LayoutJob.h"

#include <QFileInfo>
#include <QStandardPaths>

QString PowerShellRunner::scriptResource()
{
    return QStringLiteral(":/prepare_pagemap.ps1");
}

QString PowerShellRunner::program()
{
    const QString systemRoot = qEnvironmentVariable("SystemRoot");
    if (!systemRoot.isEmpty()) {
        const QString path = systemRoot + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe");
        if (QFileInfo::exists(path))
            return path;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("powershell")).isEmpty())
        return {};
    return QStringLiteral("powershell");
}

QString PowerShellRunner::name() const
{
    return QStringLiteral("PowerShell");
}

bool PowerShellRunner::available() const
{
    return !program().isEmpty();
}

std::optional<LayoutCommand> PowerShellRunner::command(const LayoutJob &job)
{
    const QString script = writeOut(scriptResource());
    if (script.isEmpty())
        return std::nullopt;
    // -File must be the last of PowerShell's own options: what follows the script path goes to the
    // script as its parameters.
    return LayoutCommand{program(),
                         {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-NoLogo"),
                          QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-File"), script,
                          QStringLiteral("-DocPath"), job.docPath, QStringLiteral("-OutDir"), job.jobDir}};
}
