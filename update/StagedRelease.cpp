/*
 * Keeps one staged release as a JSON record on disk and decides whether its files can still be
 * installed. record() hashes the staged files and writes the record, and read() restores it with
 * little more than a test for emptiness. isInstallable() therefore checks everything again, from
 * the manifest's signature down to each file's digest, because record and files may have changed
 * between two runs.
 */
#include "update/StagedRelease.h"

#include "core/AppPaths.h"
#include "platform/FileSystem.h"
#include "platform/SafeRelativePath.h"
#include "update/FileSha256.h"
#include "update/UpdateManifest.h"
#include "update/UpdateState.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// A manifest and a few thousand file entries; anything far larger is not ours.
constexpr std::size_t kRecordSizeLimit = 16 * 1024 * 1024;

} // namespace

QString StagedRelease::recordPath()
{
    return AppPaths::appDataFolder() + QStringLiteral("/ota_staged.json");
}

StagedRelease StagedRelease::read()
{
    std::string content;
    if (platform::readRegularFile(QFile::encodeName(recordPath()).toStdString(), kRecordSizeLimit, &content)
        != platform::RegularFileRead::Read)
        return {};
    // Content that is not a JSON object becomes an empty object here, so the file list stays empty
    // and the test below returns an invalid release.
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(content)).object();
    StagedRelease release;
    release.m_manifest = record.value(QLatin1String("manifest")).toObject();
    release.m_stagingDir = record.value(QLatin1String("stagingDir")).toString();
    for (const QJsonValue &value : record.value(QLatin1String("files")).toArray()) {
        const QJsonObject entry = value.toObject();
        // A missing or non-numeric size becomes -1, which no existing file has, so isInstallable()
        // refuses the entry.
        release.m_files.append({entry.value(QLatin1String("path")).toString(),
                                entry.value(QLatin1String("size")).toInteger(-1),
                                entry.value(QLatin1String("sha256")).toString()});
    }
    if (release.m_files.isEmpty() || release.m_stagingDir.isEmpty())
        return {};
    // The version alone decides isValid(), so a record without one is invalid even when its files
    // and folder were read.
    release.m_version = record.value(QLatin1String("version")).toString();
    return release;
}

bool StagedRelease::record(const QJsonObject &manifest, const QString &stagingDir, const QStringList &paths)
{
    QJsonArray files;
    for (const QString &path : paths) {
        const QString file = stagingDir + QLatin1Char('/') + path;
        const QString sha256 = fileSha256Hex(file);
        // One unreadable file gives up the whole record. Nothing has been written yet, so an
        // earlier record stays as it was.
        if (sha256.isEmpty())
            return false;
        files.append(QJsonObject{{QStringLiteral("path"), path},
                                 {QStringLiteral("size"), QFileInfo(file).size()},
                                 {QStringLiteral("sha256"), sha256}});
    }
    // The version is taken from the manifest itself, which is what isInstallable() compares it
    // with later.
    const QJsonObject record{{QStringLiteral("version"), readManifestContent(manifest).version},
                             {QStringLiteral("stagingDir"), stagingDir},
                             {QStringLiteral("manifest"), manifest},
                             {QStringLiteral("files"), files}};
    const QString path = recordPath();
    QDir().mkpath(QFileInfo(path).path());
    // The process id in the name keeps two running instances from writing to the same temporary
    // file.
    const QString temporary = path + QStringLiteral(".tmp-%1").arg(QCoreApplication::applicationPid());
    return platform::saveFileReplacing(QFile::encodeName(path).toStdString(), QFile::encodeName(temporary).toStdString(),
                                       QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString())
           == platform::ReplaceOutcome::Replaced;
}

void StagedRelease::discard()
{
    QFile::remove(recordPath());
}

QStringList StagedRelease::paths() const
{
    QStringList paths;
    for (const File &file : m_files)
        paths << file.path;
    return paths;
}

// `why` must not be null; it is written only when the answer is false. The tests run from cheap to
// expensive, with the hashing of the staged files last.
bool StagedRelease::isInstallable(const QString &stagingDir, QString *why) const
{
    if (!isValid()) {
        *why = QStringLiteral("no record");
        return false;
    }
    // Cleaning both paths makes "D:/app/staging/" and "D:/app/staging" count as the same folder.
    if (QDir::cleanPath(stagingDir) != QDir::cleanPath(m_stagingDir)) {
        *why = QStringLiteral("staged for another installation");
        return false;
    }
    // Both signatures must hold before the version, serial and file list of this manifest are used
    // below.
    if (!verifyManifest(m_manifest) || !verifyPolicySignature(m_manifest)) {
        *why = QStringLiteral("manifest signature INVALID/missing");
        return false;
    }
    const ManifestContent manifest = readManifestContent(m_manifest);
    // The record's own version is not covered by the signature, so it has to equal the one in the
    // signed manifest.
    if (manifest.version != m_version || !isNewerVersion(m_version)) {
        *why = QStringLiteral("version %1 is not newer than this client").arg(m_version);
        return false;
    }
    if (isBlocked(m_version, manifest.serial.value_or(-1))) {
        *why = QStringLiteral("version %1 skipped (failed installs)").arg(m_version);
        return false;
    }
    for (const File &file : m_files) {
        // Only what the updater would accept; the record is a file on disk like any other.
        if (!platform::isSafeRelativePath(file.path.toStdString())) {
            *why = QStringLiteral("unsafe path %1").arg(file.path);
            return false;
        }
        // For a listed file the record's digest must equal the manifest's, and further down the
        // file's digest must equal the record's, which ties the staged bytes to the signed
        // manifest.
        const auto listed = manifest.files.constFind(file.path);
        if (listed != manifest.files.constEnd() && listed->sha256.compare(file.sha256, Qt::CaseInsensitive) != 0) {
            *why = QStringLiteral("%1 is not the manifest's").arg(file.path);
            return false;
        }
        const QString staged = stagingDir + QLatin1Char('/') + file.path;
        const QFileInfo info(staged);
        // A missing file, a link or a wrong size settles the matter before the file is read for
        // its digest.
        if (!info.isFile() || info.isSymLink() || info.size() != file.size
            || fileSha256Hex(staged).compare(file.sha256, Qt::CaseInsensitive) != 0) {
            *why = QStringLiteral("staged file %1 missing or changed").arg(file.path);
            return false;
        }
    }
    return true;
}
