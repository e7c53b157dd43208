#include "bridge/WebUiOrigin.h"

#include <QUrl>

bool belongsToWebUi(const QString &address, const QString &webUiUrl)
{
    // The engine's own blank pages; "about:" anywhere else in an address is the
    // address's own text.
    if (address.startsWith(QLatin1String("about:")))
        return true;
    const QUrl webUi(webUiUrl);
    // An address without scheme or host would make every address its own.
    if (!webUi.isValid() || webUi.scheme().isEmpty() || webUi.host().isEmpty())
        return false;
    const QUrl page = QUrl(address).adjusted(QUrl::NormalizePathSegments);
    // The same server, compared part by part: as text, a web UI address without a path
    // would also begin "http://host:port@elsewhere/" or "http://host:port0/".
    if (!page.isValid() || page.scheme() != webUi.scheme() || page.host() != webUi.host()
        || page.port() != webUi.port() || page.userInfo() != webUi.userInfo())
        return false;
    // The web UI is everything under its path; its own query (a language, say) is no
    // part of what its pages have in common.
    return page.path(QUrl::FullyEncoded).startsWith(webUi.path(QUrl::FullyEncoded), Qt::CaseInsensitive);
}
