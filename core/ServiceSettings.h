#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Default addresses of the vendor service, all derived from the compiled-in base URL,
// and the environment variables that override them.
namespace ServiceSettings {

QString baseUrl();            // scheme and host, no trailing "/"
QString defaultWebUiUrl();    // base + "/client/"
QString versionUrl();         // base + "/api/version"
QString defaultLogUrl();      // base + "/api/client-log"
QString defaultManifestUrl(); // base + "/download/velmora-ota.json"
QString vendorSite();         // shown when the service names no download address

// The overrides, read here alone: none when the variable is not set or empty, else its
// value trimmed (which is then taken as it is, even when nothing is left).
std::optional<QString> overrideFromValue(const QByteArray &value);
std::optional<QString> webUiUrlOverride();    // VELMORA_WEB_URL
std::optional<QString> manifestUrlOverride(); // VELMORA_OTA_URL
std::optional<QString> logUrlOverride();      // VELMORA_LOG_URL
std::optional<QString> versionUrlOverride();  // VELMORA_VERSION_URL

} // namespace ServiceSettings
