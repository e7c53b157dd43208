#pragma once

#include <QWebEnginePage>

class QWebEngineProfile;

// The invisible page behind every window the web UI tries to open: it sends the
// window's first navigation to the system browser and then deletes itself.
class ExternalProxyPage : public QWebEnginePage
{
    Q_OBJECT

public:
    ExternalProxyPage(QWebEngineProfile *profile, QObject *parent);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
};
