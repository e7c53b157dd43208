#include "core/ProxyCredentials.h"

bool ProxyCredentials::platformSignsIn(const QAuthenticator *)
{
    // No logged-on identity Qt could present here: the user is asked.
    return false;
}
