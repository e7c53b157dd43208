/*
 * Forwards window requests to a widget that may be destroyed first.
 */
#include "web/WidgetWindowControl.h"

#include <QWindow>

WidgetWindowControl::WidgetWindowControl(QWidget *window)
    : m_window(window)
{
}

void WidgetWindowControl::minimize()
{
    if (m_window)
        m_window->showMinimized();
}

void WidgetWindowControl::close()
{
    if (m_window)
        m_window->close();
}

std::uintptr_t WidgetWindowControl::nativeHandle()
{
    // winId() creates the native window if none exists yet; 0 means the widget is gone.
    return m_window ? static_cast<std::uintptr_t>(m_window->winId()) : 0;
}

void WidgetWindowControl::startSystemMove()
{
    if (!m_window)
        return;
    // Null until the widget has a native window.
    if (QWindow *handle = m_window->windowHandle())
        handle->startSystemMove();
}
