/*
 * Chooses between a translucent background and a window mask, undoing the other in either case.
 */
#include "startup/RoundedWindowShape.h"

#include "startup/ScreenBlending.h"

#include <QPainterPath>
#include <QPolygon>
#include <QRegion>
#include <QWidget>

bool applyRoundedWindowShape(QWidget *widget, const QRect &shape, int radius)
{
    if (screenCanBlend()) {
        widget->setAttribute(Qt::WA_TranslucentBackground);
        widget->clearMask();
        return true;
    }
    widget->setAttribute(Qt::WA_TranslucentBackground, false);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(shape), radius, radius);
    // A region holds whole pixels, so the curve is rounded to integer points.
    widget->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    return false;
}
