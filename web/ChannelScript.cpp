/*
 * Copies the script text out of the Qt resource into the profile's script collection, so no page
 * has to load it itself.
 */
#include "web/ChannelScript.h"

#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

bool addChannelScript(QWebEngineProfile *profile)
{
    QFile source(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // Failure returns before the insert, so the profile keeps its scripts unchanged.
    if (!source.open(QIODevice::ReadOnly))
        return false;
    QWebEngineScript script;
    script.setName(QStringLiteral("qwebchannel.js"));
    script.setSourceCode(QString::fromUtf8(source.readAll()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile->scripts()->insert(script);
    return true;
}
