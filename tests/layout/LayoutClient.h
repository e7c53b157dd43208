#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

class ShellBridge;

// Calls the bridge's methods by name and records its prepStage and prepFinished
// signals, the way the web UI meets them. The full build goes through a real page
// and web channel; the build without a web engine calls the meta-object directly,
// so the sanitizer still sees every path of the job table.
class LayoutClient
{
public:
    virtual ~LayoutClient() = default;

    // True once the client can call the bridge.
    virtual bool isReady() const = 0;
    // bridge.<method>(args...) and its result.
    virtual QVariant call(const QString &method, const QVariantList &args = {}) = 0;
    // Signals received so far, oldest first: {"stage", jobId, stage, extra} or
    // {"finished", jobId, ok, error}.
    virtual QList<QVariantList> events() = 0;

    QList<QVariantList> finishedEvents(const QString &jobId);
    QList<QVariantList> stageEvents(const QString &jobId);
    // Waits until prepFinished arrived for the job; false when it did not in time.
    bool waitFinished(const QString &jobId, int timeoutMs = 30000);
};

// The client of this build, bound to the bridge.
std::unique_ptr<LayoutClient> makeLayoutClient(ShellBridge *bridge);
