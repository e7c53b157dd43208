#pragma once

#include <QObject>
#include <QString>

// A do-nothing method with prepAppend's signature: what the web channel alone costs.
class UploadSink : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE bool take(const QString &jobId, const QString &chunkBase64)
    {
        m_chars += jobId.size() + chunkBase64.size();
        return true;
    }

    qint64 chars() const { return m_chars; }

private:
    qint64 m_chars = 0;
};
