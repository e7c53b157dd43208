#pragma once

#include "layout/LayoutError.h"

#include <QByteArray>
#include <QFile>
#include <QString>

class LayoutRunner;
class QProcess;
class QTimer;

// One layout job: the uploaded document, the running program and its results.
struct LayoutJob
{
    QString jobDir;
    QString docPath;
    QString pagemapPath;
    QString docxPath;
    QString engine;
    // The runner chosen at the start; one of the job table's.
    LayoutRunner *runner = nullptr;
    // The runner's attempt at the document, from 0; a runner may try it again.
    int attempt = 0;
    QFile uploadFile;
    QProcess *process = nullptr;
    QTimer *timer = nullptr;
    // The last failure the run reported (an error line, the time limit) and its detail.
    LayoutError lastError = LayoutError::None;
    QString lastErrorDetail;
    // A chunk of the upload was not written whole: the document is incomplete.
    bool uploadFailed = false;
    // The run's program has said that it reached its engine (the engine stage line).
    bool officeReached = false;
    QByteArray stderrTail;
    bool ended = false;
};
