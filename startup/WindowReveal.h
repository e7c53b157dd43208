#pragma once

class QWidget;

inline constexpr int kRevealMs = 260;
inline constexpr double kHiddenWindowOpacity = 0.01;

// Raises and activates the faint, disabled main window, fades it in from 0.01 to
// full opacity and enables it when the fade is over.
void revealWindow(QWidget *window, int durationMs = kRevealMs);
