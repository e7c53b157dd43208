#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

class QProcess;
class QTimer;

// One layout job: the uploaded document, the running script and its results.
struct LayoutJob
{
    QString jobDir;
    QString docPath;
    QString pagemapPath;
    QString docxPath;
    QString engine;
    // The program that runs the layout, as a start failure names it.
    QString runnerName;
    QFile uploadFile;
    QProcess *process = nullptr;
    QTimer *timer = nullptr;
    QString lastError;
    // A chunk of the upload was not written whole: the document is incomplete.
    bool uploadFailed = false;
    QByteArray stderrTail;
    bool ended = false;
    // LibreOffice runs: the road taken (an index into LayoutProtocol::kOfficeRoads);
    // it moves on when the office crashes on the document.
    bool officeRun = false;
    int road = 0;
};
