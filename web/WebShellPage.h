#pragma once

#include "web/ConsoleLog.h"

#include <QString>
#include <QStringList>
#include <QWebEnginePage>

class QWebEngineProfile;

// The page of the main window. Main-frame navigation stays inside the web UI; other
// addresses go to the system browser, and so do windows the web UI tries to open.
// Console output of the web UI goes to the shell log.
class WebShellPage : public QWebEnginePage
{
    Q_OBJECT

public:
    WebShellPage(QWebEngineProfile *profile, QObject *parent, const QString &baseUrl,
                 const ConsoleLog::Limits &consoleLimits = ConsoleLog::Limits());

protected:
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message,
                                  int lineNumber, const QString &sourceId) override;
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    // The page's alert, confirm and prompt boxes: in Chinese, under the product's name,
    // without the page's address (and its cache-buster) in the title.
    void javaScriptAlert(const QUrl &securityOrigin, const QString &message) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &message) override;
    bool javaScriptPrompt(const QUrl &securityOrigin, const QString &message, const QString &defaultValue,
                          QString *result) override;
    // The page's file input: Qt's open dialog in the user's documents folder, not in
    // the process's working folder.
    QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                            const QStringList &acceptedMimeTypes) override;

private:
    QString m_baseUrl;
    ConsoleLog *m_console = nullptr;
};
