/*
 * Drives one update from end to end and reads back what it left behind. The usual path is to fill
 * the two version folders, call installHost(), then publish() or serveSigned() to write the
 * manifest below the service's root, then run() to start the host against it. The results come
 * from separate places: the host's exit and output from run(), the journal and state from the
 * per-user folder, the updater's start from its record file, and the downloads from the service's
 * request list.
 */
#include "tests/update/UpdateScenario.h"

#include "core/AppPaths.h"
#include "platform/UpdateFileNames.h"
#include "tests/support/VendorService.h"
#include "tests/update/PublishTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#ifndef ORVEX_OTA_HOST
#error "ORVEX_OTA_HOST must name the update host program"
#endif
#ifndef ORVEX_FAKE_UPDATER
#error "ORVEX_FAKE_UPDATER must name the fake updater program"
#endif

UpdateScenario::UpdateScenario(VendorService &service, const QString &vendorRoot, const QString &caseName)
    : m_service(service)
    , m_root(vendorRoot)
    , m_name(caseName)
    , m_case(vendorRoot + QLatin1Char('/') + caseName)
{
    // The output folder is not made here, only the two that tests write version files into.
    QDir().mkpath(appDir());
    QDir().mkpath(newDir());
}

QString UpdateScenario::clientBaseUrl() const
{
    return m_clientBaseUrl.isEmpty() ? m_service.baseUrl() : m_clientBaseUrl;
}

QString UpdateScenario::servicePath(const QString &relative) const
{
    // An empty relative path gives the folder itself with its closing slash, as in "/case1/ota/";
    // publish() and storeFetches() rely on that slash when they use the result as a base or
    // prefix.
    return QLatin1Char('/') + m_name + QStringLiteral("/ota/") + relative;
}

QString UpdateScenario::stagingDir() const
{
    return m_case + QLatin1Char('/') + QLatin1String(platform::updateStagingFolderName());
}

QString UpdateScenario::listFile() const
{
    return stagingDir() + QLatin1Char('/') + QLatin1String(platform::updateListFileName());
}

QString UpdateScenario::packagePath(const QString &version) const
{
    return servicePath(QStringLiteral("velmora-ota-%1.zip").arg(version));
}

QString UpdateScenario::programName()
{
    return QString::fromLatin1(platform::programFileName());
}

bool UpdateScenario::installHost(bool executableUpdater, const QString &hostProgram)
{
    const QString host = appDir() + QStringLiteral("/ota_update_host");
    const QString updater = appDir() + QLatin1Char('/') + QString::fromLatin1(platform::updaterFileName());
    // QFile::copy never overwrites, so a second call in the same case would fail if the earlier
    // copies stayed.
    QFile::remove(host);
    QFile::remove(updater);
    const QString program = hostProgram.isEmpty() ? QStringLiteral(ORVEX_OTA_HOST) : hostProgram;
    if (!QFile::copy(program, host) || !QFile::copy(QStringLiteral(ORVEX_FAKE_UPDATER), updater))
        return false;
    if (!executableUpdater) {
#ifdef Q_OS_WIN
        // Windows starts any file that holds a program; one that holds none it cannot start.
        return writeFile(updater, "not a program");
#endif
        // Read and write rights without any execute right: the file is there, but the system
        // refuses to start it.
        return QFile::setPermissions(updater, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                  | QFileDevice::ReadOther);
    }
    return true;
}

bool UpdateScenario::publish(const QString &version, const QStringList &extra)
{
    // The address is fixed into the published manifest at this moment, so setClientBaseUrl() must
    // come before publish() for the package addresses to follow it.
    const QString base = clientBaseUrl() + servicePath(QString());
    if (!PublishTool::publish(newDir(), version, base, outDir(),
                              QStringList{QStringLiteral("--program"), programName()} + extra)) {
        qWarning("ota-publish failed: %s", qPrintable(PublishTool::lastError()));
        return false;
    }
    return true;
}

QJsonObject UpdateScenario::manifest() const
{
    return QJsonDocument::fromJson(readFile(outDir() + QStringLiteral("/velmora-ota.json"))).object();
}

bool UpdateScenario::serveSigned(const QJsonObject &manifest)
{
    // Signatures of the earlier content are dropped first, so a changed manifest gets its
    // signature from this signing run. Writing the result over the published file is all that
    // serving takes.
    QJsonObject bare = manifest;
    bare.remove(QStringLiteral("signature"));
    bare.remove(QStringLiteral("policySignature"));
    const QJsonObject signedManifest = PublishTool::sign(bare);
    if (signedManifest.isEmpty()) {
        qWarning("ota-publish sign failed: %s", qPrintable(PublishTool::lastError()));
        return false;
    }
    return writeFile(outDir() + QStringLiteral("/velmora-ota.json"), QJsonDocument(signedManifest).toJson());
}

UpdateScenario::Run UpdateScenario::run(const QStringList &options, const std::function<void(QProcess &)> &whileRunning,
                                        int timeoutMs)
{
    Run result;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_OTA_URL"), clientBaseUrl() + servicePath(QStringLiteral("velmora-ota.json")));
    environment.insert(QStringLiteral("ORVEX_FAKE_UPDATER_RECORD"), updaterRecordPath());
    // Inserted last, so a variable set by the test wins over the system's and also over the two
    // set above.
    for (auto it = m_hostEnvironment.cbegin(); it != m_hostEnvironment.cend(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.start(appDir() + QStringLiteral("/ota_update_host"), options);
    // The callback must not wait for the host to end: waitForFinished() returns false for a
    // process that has already finished, and the run would count as unfinished.
    if (whileRunning && process.waitForStarted(10000))
        whileRunning(process);
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        // Read before kill(), because the forced end counts as a crash and would replace the
        // reason. The second wait lets the process go before its exit status and remaining output
        // are collected.
        result.processError = process.errorString();
        process.kill();
        process.waitForFinished(5000);
    }
    result.status = process.exitStatus();
    result.exitCode = process.exitCode();
    // The host writes its lines in text mode: CR LF on Windows.
    result.output = QString::fromUtf8(process.readAllStandardOutput())
                        .remove(QLatin1Char('\r'))
                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString UpdateScenario::Run::report() const
{
    // The free texts go in with the last call, which fills its places in one pass, so a "%1"
    // inside the host's output is not taken for a placeholder.
    return QStringLiteral("finished %1, %2 exit, code %3%4\nstandard error: %5\noutput: %6")
        .arg(finished ? QStringLiteral("yes") : QStringLiteral("no"),
             status == QProcess::NormalExit ? QStringLiteral("normal") : QStringLiteral("crash"))
        .arg(exitCode)
        .arg(processError.isEmpty() ? QString() : QStringLiteral(" (") + processError + QLatin1Char(')'), errors,
             output.join(QLatin1String(" | ")));
}

QStringList UpdateScenario::journal()
{
    // Anchored to the start of the line, so a similar stamp later in a message stays.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    QStringList messages;
    const QString text = QString::fromUtf8(readFile(AppPaths::appDataFolder() + QStringLiteral("/update.log")));
    for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        messages.append(line.remove(stamp));
    }
    return messages;
}

QStringList UpdateScenario::journal(const QString &prefix)
{
    QStringList selected;
    for (const QString &message : journal()) {
        if (message.startsWith(prefix))
            selected.append(message);
    }
    return selected;
}

QJsonObject UpdateScenario::state()
{
    // A file that does not parse gives an empty object, the same as a state with no members.
    return QJsonDocument::fromJson(readFile(AppPaths::appDataFolder() + QStringLiteral("/ota_state.json"))).object();
}

QString UpdateScenario::updaterProgram() const
{
    // The first line of the record, with forward slashes so that it compares equal to paths built
    // by Qt.
    return QDir::fromNativeSeparators(QString::fromUtf8(readFile(updaterRecordPath())).section(QLatin1Char('\n'), 0, 0));
}

QStringList UpdateScenario::updaterArguments() const
{
    const QString text = QString::fromUtf8(readFile(updaterRecordPath()));
    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() < 2)
        return {};
    // For the record "prog, 2, a, b" the split gives five parts, the last one empty after the
    // final line break; taking two from index 2 leaves a and b. Fewer lines than the count give a
    // marker instead, so a cut record cannot pass for a shorter argument list.
    const int count = lines.at(1).toInt();
    lines = lines.mid(2, count);
    return lines.size() == count ? lines : QStringList{QStringLiteral("<incomplete record>")};
}

bool UpdateScenario::waitForUpdaterRecord() const
{
    // Existence is enough, since the fake updater renames a finished file into place. The wait
    // keeps the event loop running and returns false after a minute.
    return QTest::qWaitFor([this] { return QFileInfo::exists(updaterRecordPath()); }, 60000);
}

QJsonArray UpdateScenario::requests(const QString &path) const
{
    return m_service.requests(path);
}

QStringList UpdateScenario::storeFetches() const
{
    QStringList files;
    // The decoded path is compared, so names with spaces match as written: "/case1/ota/files/bin/a
    // b.dll" gives "bin/a b.dll". A file fetched twice is listed twice.
    const QString prefix = storePath(QString());
    for (const QJsonValue &request : m_service.requests(QString())) {
        const QString path = request.toObject().value(QLatin1String("decodedPath")).toString();
        if (path.startsWith(prefix))
            files.append(path.mid(prefix.size()));
    }
    return files;
}

QJsonObject UpdateScenario::faultRule(std::initializer_list<QPair<QString, QJsonValue>> members)
{
    QJsonObject object;
    // A name given twice keeps its later value.
    for (const auto &member : members)
        object.insert(member.first, member.second);
    return object;
}
