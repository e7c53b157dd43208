/*
 * Waits for the window's first show with a platform window, then listens to screen changes and to
 * the current screen's work area. That show only starts the watching; fit() runs on the later
 * changes.
 */
#include "web/ScreenFollower.h"

#include "web/WebShellWindow.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

ScreenFollower::ScreenFollower(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    // The window's platform window, and so its screen, exists from its first show.
    window->installEventFilter(this);
}

bool ScreenFollower::eventFilter(QObject *watched, QEvent *event)
{
    // The flag is set only once a handle exists, so a show without one is tried again, and later
    // shows do not connect twice.
    if (watched == m_window && event->type() == QEvent::Show && !m_watching) {
        if (QWindow *handle = m_window->windowHandle()) {
            m_watching = true;
            connect(handle, &QWindow::screenChanged, this, [this](QScreen *screen) {
                follow(screen);
                fit();
            });
            follow(handle->screen());
        }
    }
    return QObject::eventFilter(watched, event);
}

void ScreenFollower::follow(QScreen *screen)
{
    // Drops the previous screen's connection, or changes there would still refit the window.
    disconnect(m_areaChanged);
    m_screen = screen;
    if (screen)
        m_areaChanged = connect(screen, &QScreen::availableGeometryChanged, this, &ScreenFollower::fit);
}

void ScreenFollower::fit()
{
    if (!m_screen || m_window->isMaximized() || m_window->isFullScreen() || m_window->isMinimized())
        return;
    const QRect area = m_screen->availableGeometry();
    // The minimum is itself capped by the work area, so a minimum width of 1400 on an area 1280
    // wide counts as 1280.
    const QSize size = m_window->size().boundedTo(area.size()).expandedTo(m_window->minimumSize().boundedTo(area.size()));
    if (size != m_window->size())
        m_window->resize(size);
    const QRect frame(m_window->pos(), size);
    if (!area.contains(frame))
        m_window->move(WebShellWindow::placeInArea(area, size));
}
