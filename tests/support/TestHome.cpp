#include "tests/support/TestHome.h"

#include "core/AppPaths.h"

#include <QDir>

namespace {
#ifdef Q_OS_WIN
// The test prefix's user shell folders (roaming and local application data) follow the
// first two; the system's temporary folder the other two.
const char *const kVariables[] = {"ORVEX_TEST_APPDATA", "ORVEX_TEST_LOCALAPPDATA", "TEMP", "TMP"};
const char *const kFolders[] = {"roaming", "local", "tmp", "tmp"};
#else
const char *const kVariables[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"};
const char *const kFolders[] = {"data", "cache", "config", "tmp"};
#endif
} // namespace

TestHome::TestHome()
{
    for (int i = 0; i < 4; ++i) {
        m_saved[i] = qgetenv(kVariables[i]);
        const QString folder = m_dir.path() + QLatin1Char('/') + QLatin1String(kFolders[i]);
        QDir().mkpath(folder);
        qputenv(kVariables[i], QDir::toNativeSeparators(folder).toUtf8());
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
