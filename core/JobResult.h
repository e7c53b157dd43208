#pragma once

#include <QString>

// How a job ended. A success has code 0 and is not killed. A failure has a code of its
// family's error enum (never 0) and, where the failure has one, a detail for the log:
// the variable part of its text (a file, a transfer's error). A job killed from
// outside has neither: whoever killed it has accounted for it already.
struct JobResult
{
    int code = 0;
    QString detail;
    bool killed = false;

    bool succeeded() const { return code == 0 && !killed; }
    bool failed() const { return code != 0; }
};
