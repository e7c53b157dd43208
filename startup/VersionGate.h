#pragma once

#include <QString>
#include <QUrl>

class QWidget;

// Lets the vendor service stop clients that are too old. Every network, server or
// format problem lets the client start: the gate only ever stops on a clear answer.
class VersionGate
{
public:
    static constexpr int kWaitMs = 3000;

    struct Verdict
    {
        bool expired = false;
        QString downloadUrl; // from the answer; may be empty
    };

    // url and waitMs let a test point the gate elsewhere and wait less.
    explicit VersionGate(const QUrl &url = defaultUrl(), int waitMs = kWaitMs);

    // Asks the service, waiting at most waitMs in a local event loop.
    Verdict check() const;
    // check(); when expired: closes the splash, shows the dialog and ends the process
    // with exit code 0. Returns only when the client may run.
    void run(QWidget *splash) const;

    static QUrl defaultUrl();

private:
    QUrl m_url;
    int m_waitMs;
};

// The start-up's gate: returns only when this client may run.
void runVersionGate(QWidget *splash);

// True when minVersion ("major.minor") is later than this client's version.
bool isVersionExpired(const QString &minVersion);

// The web address a shown site text stands for: an http(s) address as it is, a bare
// "www." host name over https; empty for any other text.
QUrl siteAddress(const QString &siteText);

// The modal "版本已过期" notice; returns when it closes (button or Escape). Its
// button opens the download address or, without one, the vendor's site when that is
// a web address; the address shown can be clicked and selected.
void showExpiredDialog(const QString &downloadUrl);
