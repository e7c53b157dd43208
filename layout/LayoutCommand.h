#pragma once

#include <QString>
#include <QStringList>

// The program and arguments that lay out one job's document.
struct LayoutCommand
{
    QString program;
    QStringList arguments;
    // Run inside the kept process's isolation (a network of its own), with every
    // program it starts.
    bool isolated = false;
};
