#pragma once

class QWidget;

inline constexpr int kRevealMs = 260;
inline constexpr double kHiddenWindowOpacity = 0.01;

// Puts the main window on screen faint (0.01) and disabled, so that the web UI loads
// and paints behind the splash. Where the screen does not blend windows, a faint
// window would show at full strength over the splash: there it is shown to Qt but
// kept off the screen (its page loads all the same) until the reveal.
void holdWindowHidden(QWidget *window);

// Raises and activates the held window, fades it in from 0.01 to full opacity and
// enables it when the fade is over; a window held off the screen is put on it whole at
// once. A window closed meanwhile stays closed.
void revealWindow(QWidget *window, int durationMs = kRevealMs);
