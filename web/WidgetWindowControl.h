#pragma once

#include "bridge/WindowControl.h"

#include <QPointer>
#include <QWidget>

// The bridge's window operations on a widget window (not owned; once it is gone they
// do nothing).
class WidgetWindowControl : public WindowControl
{
public:
    explicit WidgetWindowControl(QWidget *window);

    void minimize() override;
    void close() override;
    std::uintptr_t nativeHandle() override;
    void startSystemMove() override;

private:
    QPointer<QWidget> m_window;
};
