#include "core/ServiceSettings.h"

#include "core/BuildSettings.h"

namespace ServiceSettings {

QString baseUrl()
{
    return QStringLiteral(ORVEX_SERVICE_BASE_URL);
}

QString defaultWebUiUrl()
{
    return baseUrl() + QStringLiteral("/client/");
}

QString versionUrl()
{
    return baseUrl() + QStringLiteral("/api/version");
}

QString defaultLogUrl()
{
    return baseUrl() + QStringLiteral("/api/client-log");
}

QString defaultManifestUrl()
{
    return baseUrl() + QStringLiteral("/download/velmora-ota.json");
}

QString vendorSite()
{
    return QString::fromUtf8(ORVEX_VENDOR_SITE);
}

} // namespace ServiceSettings
