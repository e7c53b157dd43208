/*
 * Connects first, then replays an outcome the window already holds, because a signal emitted
 * before the connection reaches nobody.
 */
#include "web/SplashTriggers.h"

#include "startup/SplashCloser.h"
#include "web/WebShellWindow.h"

void connectSplashTriggers(WebShellWindow *window, SplashCloser *closer)
{
    QObject::connect(window, &WebShellWindow::pageReady, closer, &SplashCloser::onPageReady);
    QObject::connect(window, &WebShellWindow::pageFailed, closer, &SplashCloser::onPageFailed);
    switch (window->firstLoad()) {
    case WebShellWindow::FirstLoad::Ready:
        closer->onPageReady();
        break;
    case WebShellWindow::FirstLoad::Failed:
        closer->onPageFailed();
        break;
    // Nothing to replay yet; the connections above pass the outcome on.
    case WebShellWindow::FirstLoad::Pending:
        break;
    }
}
