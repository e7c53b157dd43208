#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QProcess;

// How the kept office is kept from the network: by construction, not by finding every
// link a document may hold. Strongest first:
// - Bubblewrap: Debian's bwrap runs the office in a network namespace with nothing
//   but a loopback of its own, and with the name service caches hidden;
// - Namespace: the child enters such a namespace itself before the office starts
//   (unshare, inside a user namespace where it is not root);
// - None: neither can be had here; only the copy the office opens keeps it from
//   outside targets.
// The client reaches the office over a local pipe (a socket in the file system),
// which needs no network. A name look-up inside fails at once: no name server and no
// cache can be reached.
class OfficeSandbox
{
public:
    enum class Kind { Bubblewrap, Namespace, None };

    // The first of choices that works here, each tried with a run of a program that
    // does nothing (milliseconds); None when none does. bubblewrap: the bwrap program,
    // by default the one on the search path.
    static OfficeSandbox choose(const QList<Kind> &choices = {Kind::Bubblewrap, Kind::Namespace},
                                const QString &bubblewrap = {});

    Kind kind() const { return m_kind; }
    // One line for the log: which isolation is in force.
    QString description() const;

    // Makes the process, its program and arguments already set, start inside. On
    // Unix it also ends with its parent, as every child of ours that may outlive it.
    void apply(QProcess &process) const;

private:
    QStringList wrapperArguments() const;
    bool works() const;

    Kind m_kind = Kind::None;
    QString m_bubblewrap;
};
