#pragma once

#include <QObject>
#include <QString>

// The reference for the file methods: invokable methods that do nothing but take
// or hand back strings of the same size, published alone on a minimal page's channel.
class ChannelSink : public QObject
{
    Q_OBJECT

public:
    void setReply(const QString &reply) { m_reply = reply; }

    Q_INVOKABLE bool take(const QString &chunk) const { return !chunk.isNull(); }
    Q_INVOKABLE QString give(int index) const { return index >= 0 ? m_reply : QString(); }

private:
    QString m_reply;
};
