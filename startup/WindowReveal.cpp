#include "startup/WindowReveal.h"

#include <QPropertyAnimation>
#include <QWidget>

void revealWindow(QWidget *window, int durationMs)
{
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
