#pragma once

#include "layout/LayoutError.h"

#include <QMetaType>
#include <QString>

// The one result of a layout job.
struct LayoutResult
{
    LayoutError error = LayoutError::None;
    // What the code alone does not say, for the log and for texts that quote it: Qt's
    // error string of a failed start, the code a program printed, an exit code.
    QString detail;
    // The program that ran the layout ("PowerShell", "LibreOffice"), when one was chosen.
    QString runner;
    // The engine named by prep.json ("wps", "word", "libreoffice"), when it was read.
    QString engine;

    bool ok() const { return error == LayoutError::None; }
};

Q_DECLARE_METATYPE(LayoutResult)
