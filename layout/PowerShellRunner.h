#pragma once

#include "layout/LayoutRunner.h"

// The layout script under Windows PowerShell, which drives WPS or Word; available
// where PowerShell can be had.
class PowerShellRunner : public LayoutRunner
{
public:
    // The compiled-in layout script.
    static QString scriptResource();
    // Windows PowerShell at its place under SystemRoot, or through the search path;
    // empty where it cannot be had (every machine but a Windows one).
    static QString program();

    QString name() const override;
    bool available() const override;
    std::optional<LayoutCommand> command(const LayoutJob &job) override;
};
