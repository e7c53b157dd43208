/*
 * Lays out a version of the program in a folder, runs it as a child process and finds by
 * executable path the processes that are not its children. The tests fill the application folder
 * with makeVersion() before start(), which also creates the root used as working directory. Folder
 * digests taken before and after an update then show which version is installed.
 */
#include "tests/update/road/RoadClient.h"

#include "tests/support/TestProcess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

// The output file lies in the root, outside the install folder, so it appears in neither the
// digests nor the listings the tests compare.
RoadClient::RoadClient(const QString &root, const QProcessEnvironment &environment)
    : m_root(root)
    , m_environment(environment)
    , m_outputPath(root + QStringLiteral("/client-output.txt"))
{
}

RoadClient::~RoadClient()
{
    // Waiting after the kill lets the child be gone before the caller removes the folders it runs
    // in.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(10000);
    }
}

QString RoadClient::program() const
{
    return appDir() + QStringLiteral("/Orvex");
}

bool RoadClient::makeVersion(const QString &folder, const QString &clientProgram, const QString &updaterProgram,
                             const QString &version, qint64 commonFileSize)
{
    QDir().mkpath(folder + QStringLiteral("/lib"));
    // QFile::copy() refuses to overwrite, so files from an earlier call must go first.
    QFile::remove(folder + QStringLiteral("/Orvex"));
    QFile::remove(folder + QStringLiteral("/update"));
    if (!QFile::copy(clientProgram, folder + QStringLiteral("/Orvex"))
        || !QFile::copy(updaterProgram, folder + QStringLiteral("/update")))
        return false;

    QFile installer(folder + QStringLiteral("/installer.json"));
    const QByteArray record = QStringLiteral("{\"version\":\"%1\"}\n").arg(version).toUtf8();
    if (!installer.open(QIODevice::WriteOnly | QIODevice::Truncate) || installer.write(record) != record.size())
        return false;
    installer.close();

    QFile common(folder + QStringLiteral("/lib/quillon-data.pak"));
    if (!common.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block;
    // Whole numbered lines are added until the block reaches 1 MiB, so it ends slightly above
    // that.
    for (int i = 0; block.size() < 1024 * 1024; ++i)
        block += QByteArray("Quillon data, the same in every version: ") + QByteArray::number(i) + '\n';
    for (qint64 written = 0; written < commonFileSize;) {
        // The last piece is cut to size: for 2.5 MiB, two whole blocks and then the rest. A size
        // of 0 leaves an empty file.
        const QByteArray piece = block.left(int(qMin<qint64>(block.size(), commonFileSize - written)));
        if (common.write(piece) != piece.size())
            return false;
        written += piece.size();
    }
    // Writes are buffered, so a full disk may show only here.
    return common.flush();
}

QMap<QString, QByteArray> RoadClient::digests(const QString &folder)
{
    QMap<QString, QByteArray> found;
    // Hidden files count too, so a leftover one makes two sets differ.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        found.insert(QDir(folder).relativeFilePath(path), hash.result().toHex());
    }
    return found;
}

bool RoadClient::start()
{
    if (m_process && m_process->state() != QProcess::NotRunning)
        return false;
    // This drops the previous QProcess and its exit code.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(m_environment);
    m_process->setWorkingDirectory(m_root);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier starts and of clients running side by side.
    m_process->setStandardOutputFile(m_outputPath, QIODevice::Append);
    m_process->start(program(), {});
    return m_process->waitForStarted(10000);
}

bool RoadClient::startAnother(QProcess &process) const
{
    process.setProcessEnvironment(m_environment);
    process.setWorkingDirectory(m_root);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(m_outputPath, QIODevice::Append);
    process.start(program(), {});
    return process.waitForStarted(10000);
}

bool RoadClient::waitForExit(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, hence the state check
    // first. A timeout of 0 makes this a poll.
    return !m_process || m_process->state() == QProcess::NotRunning || m_process->waitForFinished(timeoutMs);
}

int RoadClient::exitCode() const
{
    if (!m_process || m_process->state() != QProcess::NotRunning)
        return -1;
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

QString RoadClient::output() const
{
    QFile file(m_outputPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QList<qint64> RoadClient::processesRunning(const QString &programFile)
{
    QList<qint64> found;
    const QString wanted = QFileInfo(programFile).absoluteFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        // Skips names such as "self", which would list this process twice.
        const qint64 pid = entry.toLongLong(&numeric);
        // A process that has ended (a zombie included) has no program file any more.
        if (numeric && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry)) == wanted)
            found.append(pid);
    }
    return found;
}

bool RoadClient::waitUntilNoneRuns(const QString &programFile, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!processesRunning(programFile).isEmpty()) {
        // Checked after a scan, so processes that are already gone count as success even past the
        // timeout.
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(100);
    }
    return true;
}

void RoadClient::killLeftovers(const QString &updaterCopy) const
{
    // Covers restarted programs, which the destructor cannot reach because it knows only its own
    // child.
    for (const QString &file : {program(), updaterCopy}) {
        for (const qint64 pid : processesRunning(file))
            TestProcess::killIfFrom(pid, QFileInfo(file).absolutePath());
    }
}
