#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

class QScreen;
class QWidget;

// Keeps a top-level window fitting the screen it is on: when it is moved to another
// screen, or that screen's work area changes (a new scaling, a panel), a window in its
// normal state is cut down to the work area and pushed inside it. A maximised window
// is the platform's to size.
class ScreenFollower : public QObject
{
    Q_OBJECT

public:
    explicit ScreenFollower(QWidget *window);

    // The window's size and place after a change of its screen's work area.
    void fit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow(QScreen *screen);

    QWidget *m_window;
    QPointer<QScreen> m_screen;
    QMetaObject::Connection m_areaChanged;
    bool m_watching = false;
};
