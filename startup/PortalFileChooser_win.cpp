#include "startup/PortalFileChooser.h"

// Windows has one file dialog, the system's.
void preferPortalFileChooser()
{
}
