#pragma once

#include <QByteArray>
#include <QString>

// Points the user's desktop folder, for this process and the processes it starts, at
// <user>/Desktop while it lives: through HOME on Linux (no user-dirs file names another),
// through the test prefix's Desktop shell folder (ORVEX_TEST_DESKTOP) under Windows.
class TestDesktop
{
public:
    explicit TestDesktop(const QString &user);
    ~TestDesktop();
    TestDesktop(const TestDesktop &) = delete;
    TestDesktop &operator=(const TestDesktop &) = delete;

    QString path() const { return m_path; }

private:
    QString m_path;
    QByteArray m_saved;
};
