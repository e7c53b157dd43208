#pragma once

#include "platform/BrowserWindows.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <vector>

class MonotonicClock;

// Hands a web address to the default browser and, 700 ms later, brings the browser
// window that changed to the front. Only http and https addresses leave the shell:
// any other scheme could start a program through its system handler.
void openInSystemBrowser(const QUrl &url);

// Whether scheme (in any case) names a web address: http or https, the only ones
// handed to the system browser.
bool isWebScheme(const QString &scheme);

// The window to raise after a hand-over: the topmost window of after that before has
// no record of with the same handle and title (a new window, or one whose title changed
// because a new tab came to its front). 0 when every window of after is unchanged.
std::uintptr_t changedBrowserWindow(const std::vector<platform::BrowserWindow> &before,
                                    const std::vector<platform::BrowserWindow> &after);

// Hand-overs to the system browser allowed within any window of windowMs; a page
// that loops over window.open or openExternal would otherwise flood the desktop.
struct BrowserHandOverLimit
{
    int maxHandOvers = 10;
    int windowMs = 10000;
    // What the window is counted on; null: the process's clock.
    MonotonicClock *clock = nullptr;
};

// True when one more hand-over of url stays within the limit, and counts it; false
// with a log line otherwise. Every road to the system browser asks first.
bool takeBrowserHandOver(const QUrl &url);

// Replaces the limit (tests use shorter windows) and forgets the hand-overs so far.
void setBrowserHandOverLimit(const BrowserHandOverLimit &limit);

// The delay between the hand-over and the second look at the browser windows.
inline constexpr int kBrowserRaiseDelayMs = 700;
