#pragma once

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

// The temporary files of the saves this client has under way, written to a list in
// the application-data folder before each file is created. A client that is killed
// leaves its list behind; the next start removes the files it names. Each client has
// a list of its own, guarded by a lock file it holds while it runs, so that a start
// never touches the saves of a client that is still running.
class OpenSaveList
{
public:
    OpenSaveList();
    ~OpenSaveList();
    OpenSaveList(const OpenSaveList &) = delete;
    OpenSaveList &operator=(const OpenSaveList &) = delete;

    // Records a temporary file that is about to be created. False when the list
    // could not be written (the save may go on; only the clean-up after a crash is lost).
    bool add(const QString &tempPath);
    // Forgets a temporary file that has become the target or has been deleted.
    void remove(const QString &tempPath);

    // Deletes the temporary files listed by clients that no longer run, and their
    // lists; the number of files deleted.
    int sweepLeftovers() const;

    // Where the lists live.
    static QString folder();
    // Whether a file name is one a save gives its temporary file.
    static bool isTemporaryName(const QString &fileName);

private:
    bool write() const;

    QString m_token;
    std::unique_ptr<QLockFile> m_lock;
    QStringList m_paths;
};
