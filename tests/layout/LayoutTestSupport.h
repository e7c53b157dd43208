#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "tests/support/TestFiles.h"

// Helpers shared by the layout job tests.
namespace LayoutTestSupport {

// Puts the stand-in PowerShell first on the search path and unsets SystemRoot
// (again after a test changed them); restoreEnvironment() puts both back.
void useFakePowerShell();
void restoreEnvironment();
// Folder holding the stand-in program, named "powershell".
QString fakePowerShellDir();
// The stand-in program in that folder ("powershell", "powershell.exe" on Windows).
QString fakePowerShellProgram();

// The "[prep]" messages of the shell log, without their time stamps, oldest first.
QStringList prepLogMessages();

// Sets a file's or folder's modification time to the given number of seconds ago.
bool setModifiedAgo(const QString &path, qint64 secondsAgo);
// Whether a process with this id still exists.
bool processAlive(qint64 pid);

// Gives the profile folders of a test's own soffice (profile, and profile-own for
// the one-shot conversions) the kept office's font replacement table, and writes
// its fontconfig file beside profile (for office_tool's convert), so that
// LibreOffice's printout is made with the fonts the engine lays out with.
bool seedOfficeProfile(const QString &profile);

} // namespace LayoutTestSupport
