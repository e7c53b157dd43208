#pragma once

class QWidget;

// Brings a window the user asked for again to the front: restored when minimised,
// raised above the others and given the input.
void raiseToFront(QWidget *window);
