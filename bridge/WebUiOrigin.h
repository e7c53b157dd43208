#pragma once

#include <QString>

// Whether an address belongs to the web UI: the same scheme, host, port and user info as
// the web UI address, and a path (its ".." segments resolved) under the web UI's path,
// compared without regard to case; or it is an "about:" page. Both the navigation policy
// and the bridge's caller check go by this one rule.
bool belongsToWebUi(const QString &address, const QString &webUiUrl);
