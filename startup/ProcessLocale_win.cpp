#include "startup/ProcessLocale.h"

// Windows hands file names to the engine as UTF-16; the code page plays no part.
void ensureUtf8Locale()
{
}
