#pragma once

#include <QString>

// Whether an address belongs to the web UI: it starts with the web UI address without
// its query and fragment (compared without regard to case) or it is an "about:" page. Both the navigation
// policy and the bridge's caller check go by this one rule.
bool belongsToWebUi(const QString &address, const QString &webUiUrl);
