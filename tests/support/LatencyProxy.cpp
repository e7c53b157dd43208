/*
 * Runs the proxy script as a child process and learns its port from the first line it prints.
 * start() blocks until that line arrives or time runs out, and baseUrlFor() then uses the stored
 * port.
 */
#include "tests/support/LatencyProxy.h"

#include "tests/support/HelperProcess.h"
#include "tests/support/SourceTree.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QUrl>


namespace {
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr char kListening[] = "LISTENING ";
} // namespace

LatencyProxy::LatencyProxy() = default;

LatencyProxy::~LatencyProxy()
{
    stop();
}

bool LatencyProxy::start(quint16 upstreamPort, int rttMs, int maxSeconds, int downMbit)
{
    // A repeated start would otherwise overwrite the pointer to a process still running.
    stop();
    m_process = new QProcess;
    // The script's errors appear in the test's own error output, apart from the line read below.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral("python3"),
                     {sourceTreePath(QStringLiteral("tests/support/latency_proxy.py")), QStringLiteral("--upstream"),
                      QString::number(upstreamPort), QStringLiteral("--rtt-ms"), QString::number(rttMs),
                      QStringLiteral("--max-seconds"), QString::number(maxSeconds), QStringLiteral("--down-mbit"),
                      QString::number(downMbit), QStringLiteral("--stop-on-stdin-eof")});
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        stop();
        return false;
    }
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // Output can arrive in pieces, so the loop waits for a whole line under one shared deadline.
    while (!m_process->canReadLine()) {
        if (deadline.hasExpired() || !m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            stop();
            return false;
        }
    }
    const QByteArray line = m_process->readLine().trimmed();
    if (!line.startsWith(kListening)) {
        stop();
        return false;
    }
    // "LISTENING 40123" loses its first 10 characters and gives 40123; text that is no number
    // gives 0, reported as failure.
    m_port = quint16(line.mid(int(sizeof(kListening) - 1)).toUInt());
    return m_port != 0;
}

void LatencyProxy::stop()
{
    m_port = 0;
    endHelperProcess(m_process, kStopTimeoutMs);
}

QString LatencyProxy::baseUrlFor(const QString &upstreamBaseUrl) const
{
    QUrl url(upstreamBaseUrl);
    url.setPort(m_port);
    return url.toString();
}
