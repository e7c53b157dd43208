#include "web/CustomScheme.h"

#include "bridge/ExternalOpener.h"
#include "core/LogText.h"
#include "core/ShellLog.h"

namespace {

const QLatin1String kSourceOpen("; source was \"");
const QLatin1String kSourceClose("\";");

} // namespace

QString originalAddressText(const QUrl &url)
{
    if (url.isValid())
        return url.toString(QUrl::FullyEncoded);
    // QUrl::errorString(): "<reason>; source was "<text>"; scheme = ...". The text is
    // the whole address, or for a host that decodes to non-ASCII only that host, with
    // the non-ASCII bytes (and spaces) decoded and every other escape kept.
    const QString error = url.errorString();
    const int open = error.indexOf(kSourceOpen);
    if (open < 0)
        return {};
    const int start = open + kSourceOpen.size();
    const int close = error.indexOf(kSourceClose, start);
    if (close < 0)
        return {};
    const QString source = error.mid(start, close - start);
    const QString schemePrefix = url.scheme() + QLatin1Char(':');
    if (url.scheme().isEmpty() || source.startsWith(schemePrefix, Qt::CaseInsensitive))
        return source;
    return schemePrefix + QStringLiteral("//") + source;
}

bool handleCustomScheme(const QUrl &url, bool withLog)
{
    if (url.scheme().compare(QLatin1String(kCustomScheme), Qt::CaseInsensitive) != 0)
        return false;
    static const int prefixLength = int(sizeof(kCustomScheme) - 1) + 3; // "vlopen://"
    const QString encodedTarget = originalAddressText(url).mid(prefixLength);
    const QString target = QUrl::fromPercentEncoding(encodedTarget.toUtf8());
    if (withLog)
        appendShellLog(QStringLiteral("[openScheme] %1").arg(logAddress(target)));
    if (target.startsWith(QLatin1String("http")))
        openInSystemBrowser(QUrl(target, QUrl::TolerantMode));
    // Dealt with either way: the shell never navigates to a custom-scheme address.
    return true;
}
