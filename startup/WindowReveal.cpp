#include "startup/WindowReveal.h"

#include "startup/ScreenBlending.h"

#include <QPropertyAnimation>
#include <QWidget>

void holdWindowHidden(QWidget *window)
{
    window->setEnabled(false);
    if (!screenCanBlend())
        return;
    window->setWindowOpacity(kHiddenWindowOpacity);
    window->show();
}

void revealWindow(QWidget *window, int durationMs)
{
    if (!window->isVisible()) {
        window->setWindowOpacity(1.0);
        window->setEnabled(true);
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    window->raise();
    window->activateWindow();
    // No parent: the animation deletes itself when it stops (or when the window goes).
    auto *fadeIn = new QPropertyAnimation(window, "windowOpacity");
    fadeIn->setDuration(durationMs);
    fadeIn->setStartValue(kHiddenWindowOpacity);
    fadeIn->setEndValue(1.0);
    fadeIn->setEasingCurve(QEasingCurve::OutCubic);
    // The window takes no input until it is fully there.
    QObject::connect(fadeIn, &QPropertyAnimation::finished, window, [window] { window->setEnabled(true); });
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
}
