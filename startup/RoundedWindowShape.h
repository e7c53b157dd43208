#pragma once

#include <QRect>

class QWidget;

// Gives a top-level widget the rounded outline it paints: see-through outside the
// shape where the screen blends windows, else a window mask that cuts the corners
// away (hard-edged, but never black). Call before the widget is first shown, once its
// size is fixed; shape is in the widget's coordinates. Returns whether it blends.
bool applyRoundedWindowShape(QWidget *widget, const QRect &shape, int radius);
