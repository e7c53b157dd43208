#pragma once

#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

// A private X server (Xvfb) for tests that watch another program's windows from the
// outside and type into them, the way a user would; read and driven with xdotool and
// xprop. Without the programs, isValid() is false and why() says what is missing.
class XDisplay
{
public:
    // What runs on the screen besides the program: nothing (a bare X server, which
    // neither blends windows nor stacks them by their hints), a compositing manager
    // (xcompmgr) or a window manager that does not composite (openbox).
    enum class Desktop { Bare, Compositor, WindowManager };

    // A screen of this many pixels.
    explicit XDisplay(const QSize &screen = QSize(1920, 1080), Desktop desktop = Desktop::Bare);
    ~XDisplay();

    bool isValid() const { return !m_display.isEmpty(); }
    QString why() const { return m_why; }
    QString name() const { return m_display; } // ":N"

    // Mapped top-level windows of the process (by _NET_WM_PID).
    QList<qulonglong> visibleWindows(qint64 pid) const;
    QRect geometry(qulonglong window) const;
    QString title(qulonglong window) const;
    // WM_CLASS: instance and class names.
    QStringList windowClass(qulonglong window) const;
    // _NET_WM_WINDOW_OPACITY as 0..1; 1 when the window sets none.
    double opacity(qulonglong window) const;

    // The area a desktop panel leaves free, as a window manager announces it
    // (_NET_WORKAREA on the root window).
    bool setWorkArea(const QRect &area) const;

    // What the window shows (ImageMagick's import).
    QImage grab(qulonglong window) const;
    // The whole screen as it shows, blended where a compositor blends.
    QImage grabScreen() const;

    // The window the window manager calls active (_NET_ACTIVE_WINDOW), 0 when none.
    qulonglong activeWindow() const;
    // Asks the window manager to minimise the window.
    bool minimise(qulonglong window) const;

    bool pressKey(qulonglong window, const QString &key) const;
    bool click(const QPoint &point) const;

private:
    QByteArray tool(const QString &program, const QStringList &arguments, bool *ok = nullptr) const;

    bool startDesktop(Desktop desktop);

    QProcess m_server;
    QProcess m_desktop;
    QString m_display;
    QString m_why;
};
