#pragma once

#include <QString>

// Where a desktop runs the portal's file chooser (xdg-desktop-portal), file dialogs
// are the desktop's own: in its language, with its places and its previews. Elsewhere
// Qt's own dialog stays. To be called before the application object exists.
void preferPortalFileChooser();

// What the choice rests on, to be weighed without a desktop.
struct PortalFileChooserFacts
{
    QString themeGiven;   // QT_QPA_PLATFORMTHEME as the session sets it
    bool sessionBus = false;
    bool portalService = false; // the portal is known to the session bus
    bool themePlugin = false;   // Qt's portal theme is installed
};
// The platform theme to ask for; empty to leave the choice to Qt.
QString portalThemeFor(const PortalFileChooserFacts &facts);
