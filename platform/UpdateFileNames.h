#pragma once

namespace platform {

// File names the self-update works with; they differ between Windows and the
// other systems the shell is built for.

// The external updater in the application folder ("update.exe").
const char *updaterFileName();
// The shell's own program file, at the top of the application folder ("Orvex.exe").
const char *programFileName();
// The copy of the updater that is started from the temporary folder ("velmora_update.exe").
const char *updaterCopyFileName();

} // namespace platform
