#pragma once

#include "platform/FileOperations.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <string>
#include <sys/types.h>

// A layer under the careful saves that keeps what the disk holds for sure: the content of
// each file as of its last flush (a file never flushed holds nothing), and the names of
// each watched folder as of that folder's last flush. What the watched folders hold when
// the layer is made counts as on the disk. At the chosen operation (1 for the first; 0
// for never) the power goes: that operation and every later one fail, and every file and
// name of the watched folders goes back to what the disk holds for sure. Operations on
// files outside the watched folders pass through uncounted.
class PowerCutFiles : public platform::FileOperations
{
public:
    PowerCutFiles(const QStringList &folders, int cutAt);
    ~PowerCutFiles() override;
    PowerCutFiles(const PowerCutFiles &) = delete;
    PowerCutFiles &operator=(const PowerCutFiles &) = delete;

    // Operations counted so far (with a cut, the one it fell on included).
    int operations() const { return m_count; }
    bool powerLost() const { return m_lost; }
    // The power goes now, between operations (after a save has reported its end).
    void cutNow() { losePower(); }
    // The counted operations, one word and the file's name each, for messages.
    const QStringList &trace() const { return m_trace; }

    Handle createFile(const std::string &path, unsigned long *error) override;
    bool writeFile(Handle file, const char *data, std::size_t size, unsigned long *error) override;
    bool flushFile(Handle file, unsigned long *error) override;
    void closeFile(Handle file) override;
    bool renameFile(const std::string &from, const std::string &to, unsigned long *error) override;
    bool flushFolder(const std::string &folder) override;
    bool removeFile(const std::string &path) override;

private:
    struct OpenFile
    {
        ino_t inode = 0;
        QString path;
    };

    // Whether path lies directly in a watched folder.
    bool watched(const std::string &path) const;
    // Counts one operation; false when the power is gone (then *error is set).
    bool proceed(const char *what, const std::string &path, unsigned long *error);
    void snapshotNames(const QString &folder);
    void losePower();

    QStringList m_folders;
    int m_cutAt;
    int m_count = 0;
    bool m_lost = false;
    QStringList m_trace;
    std::map<ino_t, QByteArray> m_flushedContent;
    std::map<QString, std::map<QString, ino_t>> m_flushedNames;
    std::map<Handle, OpenFile> m_open;
};

// Puts a layer under every careful save for as long as it lives.
class FileOperationsScope
{
public:
    explicit FileOperationsScope(platform::FileOperations *operations) { platform::setFileOperations(operations); }
    ~FileOperationsScope() { platform::setFileOperations(nullptr); }
    FileOperationsScope(const FileOperationsScope &) = delete;
    FileOperationsScope &operator=(const FileOperationsScope &) = delete;
};
