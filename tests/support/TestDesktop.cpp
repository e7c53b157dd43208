/*
 * Changes one environment variable for the object's lifetime and restores it at the end.
 */
#include "tests/support/TestDesktop.h"

#include <QDir>
#include <QFile>

namespace {
#ifdef Q_OS_WIN
const char kVariable[] = "ORVEX_TEST_DESKTOP";
#else
const char kVariable[] = "HOME";
#endif
} // namespace

TestDesktop::TestDesktop(const QString &user)
    : m_path(user + QStringLiteral("/Desktop"))
    , m_saved(qgetenv(kVariable))
{
    QDir().mkpath(user);
#ifdef Q_OS_WIN
    qputenv(kVariable, QDir::toNativeSeparators(m_path).toUtf8());
#else
    qputenv(kVariable, QFile::encodeName(user));
#endif
}

TestDesktop::~TestDesktop()
{
    // qgetenv() gives an empty array for an unset variable, so an empty value means removing it
    // again.
    if (m_saved.isEmpty())
        qunsetenv(kVariable);
    else
        qputenv(kVariable, m_saved);
}
