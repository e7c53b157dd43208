#include "tests/support/TestHome.h"

#include "core/AppPaths.h"

#include <QDir>

namespace {
const char *const kVariables[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"};
const char *const kFolders[] = {"data", "cache", "config", "tmp"};
} // namespace

TestHome::TestHome()
{
    for (int i = 0; i < 4; ++i) {
        m_saved[i] = qgetenv(kVariables[i]);
        const QString folder = m_dir.path() + QLatin1Char('/') + QLatin1String(kFolders[i]);
        QDir().mkpath(folder);
        qputenv(kVariables[i], QFile::encodeName(folder));
    }
}

TestHome::~TestHome()
{
    for (int i = 0; i < 4; ++i) {
        if (m_saved[i].isEmpty())
            qunsetenv(kVariables[i]);
        else
            qputenv(kVariables[i], m_saved[i]);
    }
}

QString TestHome::makeAppDataFolder() const
{
    const QString folder = AppPaths::appDataFolder();
    QDir().mkpath(folder);
    return folder;
}
