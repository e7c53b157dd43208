#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Stands in for the system's handlers of the given schemes while it lives, so that
// nothing reaches a real browser or mail program; records what it was handed.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    explicit UrlCatcher(const QStringList &schemes);
    ~UrlCatcher() override;

    QList<QUrl> urls;

public Q_SLOTS:
    void handle(const QUrl &url);

private:
    QStringList m_schemes;
};
