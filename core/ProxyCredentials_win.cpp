#include "core/ProxyCredentials.h"

#include <QAuthenticator>

bool ProxyCredentials::platformSignsIn(const QAuthenticator *authenticator)
{
    // Basic and Digest challenges always name a realm; NTLM and Negotiate never do, and
    // for those Qt signs in through SSPI as the logged-on user when given no user name.
    return authenticator->realm().isEmpty();
}
