#pragma once

#include "tests/support/TestFiles.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>

class VendorService;

// One update as a user meets it, set up in a folder of its own below the vendor
// service's root:
//   <case>/app folder/           the installed version: its files, the updater, and a
//                                copy of the update host program (the shell's start-up)
//   <case>/new version/          the files of the version being published
//   <case>/ota/                  ota-publish's output, served by the vendor service:
//                                velmora-ota.json, velmora-ota-<v>.zip, files/...
//   <case>/.velmora_ota_staging  where the controller stages the update
// The per-user folders are those of the calling test (TestHome), which the host
// inherits.
class UpdateScenario
{
public:
    struct Run
    {
        bool finished = false;
        QProcess::ExitStatus status = QProcess::CrashExit;
        int exitCode = -1;
        QStringList output;   // the host's standard output lines
        QString errors;       // its standard error, for failure messages
        QString processError; // why the host did not start or end, if it did not

        // All of the above, for a failure message.
        QString report() const;
    };

    UpdateScenario(VendorService &service, const QString &vendorRoot, const QString &caseName);

    QString caseDir() const { return m_case; }
    QString appDir() const { return m_case + QStringLiteral("/app folder"); }
    QString newDir() const { return m_case + QStringLiteral("/new version"); }
    QString outDir() const { return m_case + QStringLiteral("/ota"); }
    QString stagingDir() const;
    // The list of files to install, in the staging folder.
    QString listFile() const;
    QString updaterRecordPath() const { return m_case + QStringLiteral("/updater-record.txt"); }

    // The address the host reaches the vendor service at (its manifest URL, and the
    // store and package addresses published from here on): the service's own unless
    // set, e.g. to a proxy in front of it.
    void setClientBaseUrl(const QString &baseUrl) { m_clientBaseUrl = baseUrl; }
    QString clientBaseUrl() const;
    // An environment variable for the host's runs, on top of the test's own.
    void setHostEnvironment(const QString &name, const QString &value) { m_hostEnvironment.insert(name, value); }

    // Paths on the vendor service, as the control API names them.
    QString servicePath(const QString &relative) const; // "/<case>/ota/" + relative
    QString storePath(const QString &file) const { return servicePath(QStringLiteral("files/") + file); }
    QString packagePath(const QString &version = QStringLiteral("2.40")) const;

    bool install(const QString &relative, const QByteArray &content) { return writeFile(appDir() + '/' + relative, content); }
    bool publishFile(const QString &relative, const QByteArray &content) { return writeFile(newDir() + '/' + relative, content); }
    // The shell program at the top of a version, under the platform's name.
    static QString programName();

    // Puts the update host and the fake updater (under the updater's platform name)
    // into the application folder; an updater that may not be executed cannot start.
    // Another build of the host (a reference for benchmarks) may take its place.
    bool installHost(bool executableUpdater = true, const QString &hostProgram = QString());
    // ota-publish over the new version folder; extra arguments are appended.
    bool publish(const QString &version = QStringLiteral("2.40"), const QStringList &extra = {});
    QJsonObject manifest() const;
    // Signs the manifest with the test key (through ota-publish) and serves it.
    bool serveSigned(const QJsonObject &manifest);

    // Runs the host in the application folder against the served manifest, with
    // host options (shortened time constants), and waits for it to end. `whileRunning`
    // is called once the host has started, to act on it from outside (it may peek at,
    // but not read, its output).
    Run run(const QStringList &options = {}, const std::function<void(QProcess &)> &whileRunning = {},
            int timeoutMs = 90000);

    // The update journal's messages (time stamps cut off), and the state file.
    static QStringList journal();
    // The journal's messages that start with `prefix`.
    static QStringList journal(const QString &prefix);
    static QJsonObject state();
    // The fake updater's program path and arguments, or nothing when it did not run.
    QString updaterProgram() const;
    QStringList updaterArguments() const;
    // Waits for the fake updater's record. The updater is started detached, so the
    // record may come after the host has ended, the longer the busier the machine.
    bool waitForUpdaterRecord() const;
    // Requests the vendor service saw for a path.
    QJsonArray requests(const QString &path) const;
    // The files fetched from this case's store, by manifest key, in fetching order.
    QStringList storeFetches() const;

    // A fault rule for VendorService::setFault: {{"nth", 1}, {"status", 500}}.
    static QJsonObject faultRule(std::initializer_list<QPair<QString, QJsonValue>> members);

private:
    VendorService &m_service;
    QString m_root;
    QString m_name;
    QString m_case;
    QString m_clientBaseUrl;
    QHash<QString, QString> m_hostEnvironment;
};
