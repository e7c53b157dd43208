#pragma once

#include <QString>

class QProcess;

// Runs tests/support/latency_proxy.py for one test or benchmark: a TCP proxy on
// 127.0.0.1 in front of one upstream port that delivers every byte half a round trip
// late in each direction and charges a new connection one more round trip. It ends
// with its owner, and by itself after a bounded time.
class LatencyProxy
{
public:
    LatencyProxy();
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy &) = delete;
    LatencyProxy &operator=(const LatencyProxy &) = delete;

    // Waits up to 10 s for the proxy to listen.
    // downMbit > 0 limits the rate toward the client, shared by all connections.
    bool start(quint16 upstreamPort, int rttMs, int maxSeconds = 900, int downMbit = 0);
    void stop();

    quint16 port() const { return m_port; }
    // The upstream base URL ("http://127.0.0.1:<upstream>") with the proxy's port.
    QString baseUrlFor(const QString &upstreamBaseUrl) const;

private:
    QProcess *m_process = nullptr;
    quint16 m_port = 0;
};
