#pragma once

#include <QString>

// Default addresses of the vendor service, all derived from the compiled-in base URL.
// The environment overrides belong to the features that use them.
namespace ServiceSettings {

QString baseUrl();            // scheme and host, no trailing "/"
QString defaultWebUiUrl();    // base + "/client/"
QString versionUrl();         // base + "/api/version"
QString defaultLogUrl();      // base + "/api/client-log"
QString defaultManifestUrl(); // base + "/download/velmora-ota.json"
QString vendorSite();         // shown when the service names no download address

} // namespace ServiceSettings
