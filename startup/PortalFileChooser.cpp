#include "startup/PortalFileChooser.h"

QString portalThemeFor(const PortalFileChooserFacts &facts)
{
    // A theme the user or the desktop chose stays; without the bus, the portal or
    // Qt's portal theme, Qt's own dialog is the fall-back.
    if (!facts.themeGiven.isEmpty() || !facts.sessionBus || !facts.portalService || !facts.themePlugin)
        return QString();
    return QStringLiteral("xdgdesktopportal");
}
