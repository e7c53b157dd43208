#pragma once

#include <QString>

// Asks the user for a file to open. The dialog lives in web/; the file exchange knows
// only this question.
class FilePicker
{
public:
    virtual ~FilePicker() = default;

    // Runs a modal dialog (with its own event loop, in which anything may happen) and
    // gives the chosen file's path, or an empty string when the user cancels.
    virtual QString pickFileToOpen(const QString &title, const QString &filter) = 0;
};
