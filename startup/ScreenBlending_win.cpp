#include "startup/ScreenBlending.h"

// Desktop composition is always on from Windows 8 on.
bool screenCanBlend()
{
    return true;
}
