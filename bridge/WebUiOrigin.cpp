#include "bridge/WebUiOrigin.h"

bool belongsToWebUi(const QString &address, const QString &webUiUrl)
{
    if (address.startsWith(QLatin1String("about:")))
        return true;
    // The web UI is everything under its path; its own query (a language, say) is no
    // part of what its pages have in common.
    qsizetype pathEnd = webUiUrl.size();
    for (const QChar mark : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = webUiUrl.indexOf(mark);
        if (at >= 0 && at < pathEnd)
            pathEnd = at;
    }
    const QStringView prefix = QStringView(webUiUrl).left(pathEnd);
    // An empty web UI address would make every address its own.
    return !prefix.isEmpty() && address.startsWith(prefix, Qt::CaseInsensitive);
}
