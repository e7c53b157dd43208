#pragma once

class QWebEngineProfile;

// Adds Qt's web channel script to every page of the profile: run at document creation,
// in the main world, on the main frame only, before the page's own scripts.
// False when the script resource is missing; the page then cannot reach the bridge.
bool addChannelScript(QWebEngineProfile *profile);
