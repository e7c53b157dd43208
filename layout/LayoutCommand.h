#pragma once

#include <QString>
#include <QStringList>

// The program and arguments that lay out one job's document.
struct LayoutCommand
{
    QString program;
    QStringList arguments;
};
