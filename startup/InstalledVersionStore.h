#pragma once

#include <QString>

#include <memory>

class QSettings;

// The "DisplayVersion" that installers and the system's program list show: the
// per-user uninstall entry on Windows, an INI file in the user's config folder elsewhere.
class InstalledVersionStore
{
public:
    InstalledVersionStore();
    ~InstalledVersionStore();

    QString displayVersion() const; // empty when absent
    // Written and flushed at once; a failed write is not reported.
    void setDisplayVersion(const QString &version);

    // Registry path or file name, for diagnostics and tests.
    QString location() const;
    // The program file whose presence marks an installation ("Orvex.exe" on Windows).
    static QString programFileName();

private:
    std::unique_ptr<QSettings> m_settings;
};

// Copies the "version" of installer.json in appFolder to the store when an installed
// program sits beside it and the stored one differs. Silent on every failure.
void recordInstalledVersion(const QString &appFolder);
