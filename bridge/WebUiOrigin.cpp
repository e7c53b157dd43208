#include "WebUiOrigin.h"

bool belongsToWebUi(const QString &address, const QString &webUiUrl)
{
    if (address.startsWith(QLatin1String("about:")))
        return true;
    // An empty web UI address would make every address its own.
    return !webUiUrl.isEmpty() && address.startsWith(webUiUrl, Qt::CaseInsensitive);
}
