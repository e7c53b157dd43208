/*
 * Gathers the session's facts from environment variables and installed files, lets portalThemeFor
 * decide, and passes a chosen theme on through the environment. Qt reads that variable while the
 * application object is built, hence the early call.
 */
#include "startup/PortalFileChooser.h"

#include <QByteArray>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStringList>

namespace {

const char kThemeVariable[] = "QT_QPA_PLATFORMTHEME";

bool portalServiceKnown()
{
    // Running portals are started on demand by the session bus from these files.
    QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // The defaults the XDG rules give for an unset or empty variable.
    if (dataDirs.isEmpty())
        dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    for (const QString &dir : dataDirs) {
        if (QFileInfo::exists(dir + QStringLiteral("/dbus-1/services/org.freedesktop.portal.Desktop.service")))
            return true;
    }
    return false;
}

} // namespace

void preferPortalFileChooser()
{
    PortalFileChooserFacts facts;
    facts.themeGiven = qEnvironmentVariable(kThemeVariable);
    // Only shows that an address is set; no connection is tried.
    facts.sessionBus = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    facts.portalService = portalServiceKnown();
    facts.themePlugin = QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath)
                                          + QStringLiteral("/platformthemes/libqxdgdesktopportal.so"));
    const QString theme = portalThemeFor(facts);
    // An empty answer leaves the variable untouched, including a theme the session had set.
    if (!theme.isEmpty())
        qputenv(kThemeVariable, theme.toUtf8());
}
