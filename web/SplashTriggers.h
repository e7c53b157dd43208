#pragma once

class SplashCloser;
class WebShellWindow;

// Connects the window's pageReady and pageFailed to the splash's ready and failure
// triggers. The first load may already have ended while start-up still waited (the
// version gate runs a loop of its own); such a load counts at once, as if its signal
// came now: ready still waits out the minimum time on the splash clock.
void connectSplashTriggers(WebShellWindow *window, SplashCloser *closer);
