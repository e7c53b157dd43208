#include "startup/WindowReveal.h"

#include "startup/ScreenBlending.h"

#include <QPropertyAnimation>
#include <QWidget>

void holdWindowHidden(QWidget *window)
{
    window->setEnabled(false);
    if (screenCanBlend()) {
        window->setWindowOpacity(kHiddenWindowOpacity);
    } else {
        // Shown as far as Qt and the web engine know (so the page loads, lays out and
        // runs unthrottled, and a close ends it as it ends a shown one), never mapped.
        window->setAttribute(Qt::WA_DontShowOnScreen);
    }
    window->show();
}

void revealWindow(QWidget *window, int durationMs)
{
    // Closed while held (the page's close): it stays closed.
    if (!window->isVisible())
        return;
    if (window->testAttribute(Qt::WA_DontShowOnScreen)) {
        window->hide();
        window->setAttribute(Qt::WA_DontShowOnScreen, false);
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
