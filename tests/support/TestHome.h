#pragma once

#include <QString>
#include <QTemporaryDir>

// Points the per-user folders (data, cache, config, temp) of this process at a fresh
// temporary folder, so tests never touch the real user's files. Lives for one test case.
class TestHome
{
public:
    TestHome();
    ~TestHome();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    // The application-data folder as the product computes it, created.
    QString makeAppDataFolder() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_saved[4];
};
