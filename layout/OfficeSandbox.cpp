#include "layout/OfficeSandbox.h"

#include "platform/NetworkIsolation.h"
#include "platform/ProcessControl.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// The exit code of a child that could not enter its namespace: it never runs unisolated.
constexpr int kNotIsolated = 121;
constexpr int kProbeWaitMs = 5000;
// Where a name look-up could leave by a local socket rather than the network.
const char *const kNameCaches[] = {"/run/nscd", "/var/run/nscd", "/run/systemd/resolve"};

QString doNothingProgram()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("true"));
    return found.isEmpty() ? QStringLiteral("/bin/true") : found;
}

} // namespace

OfficeSandbox OfficeSandbox::choose(const QList<Kind> &choices, const QString &bubblewrap)
{
#ifndef Q_OS_UNIX
    Q_UNUSED(choices);
    Q_UNUSED(bubblewrap);
    return {};
#endif
    for (const Kind kind : choices) {
        OfficeSandbox sandbox;
        sandbox.m_kind = kind;
        if (kind == Kind::Bubblewrap) {
            sandbox.m_bubblewrap = bubblewrap.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("bwrap"))
                                                        : bubblewrap;
            if (sandbox.m_bubblewrap.isEmpty())
                continue;
        }
        if (kind != Kind::None && sandbox.works())
            return sandbox;
    }
    return {};
}

QString OfficeSandbox::description() const
{
    switch (m_kind) {
    case Kind::Bubblewrap:
        return QStringLiteral("office isolated: network namespace of its own, loopback only (bubblewrap %1)")
            .arg(m_bubblewrap);
    case Kind::Namespace:
        return QStringLiteral("office isolated: network namespace of its own, no interface (unshare)");
    case Kind::None:
        break;
    }
    return QStringLiteral("office NOT isolated from the network: neither bubblewrap nor a namespace of its own "
                          "can be had here; only outside links removed from the copy it opens keep it from them");
}

QStringList OfficeSandbox::wrapperArguments() const
{
    // The whole file system as it is (the office, its profile, the job folders, the
    // pipe's socket), a network of its own; ended with bwrap, which ends with us.
    QStringList arguments{QStringLiteral("--dev-bind"), QStringLiteral("/"), QStringLiteral("/"),
                          QStringLiteral("--unshare-net"), QStringLiteral("--die-with-parent")};
    for (const char *cache : kNameCaches) {
        const QFileInfo dir(QString::fromLatin1(cache));
        if (dir.isDir() && !dir.isSymLink())
            arguments << QStringLiteral("--tmpfs") << dir.absoluteFilePath();
    }
    arguments << QStringLiteral("--");
    return arguments;
}

void OfficeSandbox::apply(QProcess &process) const
{
#ifdef Q_OS_UNIX
    if (m_kind == Kind::Bubblewrap) {
        QStringList arguments = wrapperArguments();
        arguments << process.program() << process.arguments();
        process.setProgram(m_bubblewrap);
        process.setArguments(arguments);
    }
    if (m_kind == Kind::Namespace) {
        process.setChildProcessModifier([] {
            platform::endWithParent();
            if (!platform::enterOwnNetwork())
                ::_exit(kNotIsolated);
        });
    } else {
        // A client that is killed runs no destructor; the office must not outlive it.
        process.setChildProcessModifier([] { platform::endWithParent(); });
    }
#else
    Q_UNUSED(process);
#endif
}

bool OfficeSandbox::works() const
{
    QProcess probe;
    probe.setProgram(doNothingProgram());
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setStandardErrorFile(QProcess::nullDevice());
    apply(probe);
    probe.start();
    return probe.waitForFinished(kProbeWaitMs) && probe.exitStatus() == QProcess::NormalExit
           && probe.exitCode() == 0;
}
