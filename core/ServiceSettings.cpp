/*
 * Builds the service addresses from one compiled-in base and reads their overrides from the
 * environment. The two are not combined here: the caller asks for an override and picks the
 * default when there is none. Nothing is cached, so each call reads the variable again.
 */
#include "core/ServiceSettings.h"

#include "core/BuildSettings.h"

namespace ServiceSettings {

namespace {

std::optional<QString> environmentOverride(const char *name)
{
    return overrideFromValue(qgetenv(name));
}

} // namespace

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

std::optional<QString> overrideFromValue(const QByteArray &value)
{
    // qgetenv gives an empty array for an unset variable too, so both cases end here.
    if (value.isEmpty())
        return std::nullopt;
    // A value of blanks only yields a present but empty string, which is different from no
    // override.
    return QString::fromLocal8Bit(value).trimmed();
}

std::optional<QString> webUiUrlOverride()
{
    return environmentOverride("VELMORA_WEB_URL");
}

std::optional<QString> manifestUrlOverride()
{
    return environmentOverride("VELMORA_OTA_URL");
}

std::optional<QString> logUrlOverride()
{
    return environmentOverride("VELMORA_LOG_URL");
}

std::optional<QString> versionUrlOverride()
{
    return environmentOverride("VELMORA_VERSION_URL");
}

} // namespace ServiceSettings
