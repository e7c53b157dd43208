/*
 * Installs the catalogues it finds and then the supplement, all owned by the application object,
 * and sets the default locale in a separate call.
 */
#include "startup/QtTranslations.h"

#include "startup/QtTextSupplement.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

int installQtTranslations(QCoreApplication &app)
{
    const QStringList folders{QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                              QCoreApplication::applicationDirPath() + QStringLiteral("/translations")};
    int loaded = 0;
    for (const char *catalogue : {"qtbase", "qtwebengine"}) {
        auto *translator = new QTranslator(&app);
        bool found = false;
        for (const QString &folder : folders) {
            // The first folder that has the catalogue wins, so Qt's own copy goes before the one
            // beside the program.
            if (translator->load(QStringLiteral("%1_zh_CN").arg(QLatin1String(catalogue)), folder)) {
                found = true;
                break;
            }
        }
        if (found && QCoreApplication::installTranslator(translator)) {
            ++loaded;
        } else {
            // It would otherwise stay with the application, unused, until exit.
            delete translator;
        }
    }
    // What the catalogue leaves out; looked at before it, answering only for those texts.
    QCoreApplication::installTranslator(new QtTextSupplement(&app));
    // Between 0 and 2: the supplement is not counted.
    return loaded;
}

void useChineseLocale()
{
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
}
