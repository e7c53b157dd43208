#pragma once

// Whether windows on this desktop are blended onto what lies below them: window
// opacity and translucent corners show only where something composites the screen.
// An X server without a compositing manager shows every pixel as painted (transparent
// ones black) and ignores opacity. Asked each time: a compositor may start or stop.
bool screenCanBlend();
