/*
 * Polls every 20 ms for the active popup, or else the active modal widget, and passes each new
 * visible one to the answer once.
 */
#include "tests/web/ModalWatcher.h"

#include <QApplication>

ModalWatcher::ModalWatcher(Answer answer)
    : m_answer(std::move(answer))
{
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
    m_timer.start();
}

void ModalWatcher::poll()
{
    QWidget *found = QApplication::activePopupWidget();
    if (!found)
        found = QApplication::activeModalWidget();
    if (!found || !found->isVisible())
        return;
    for (const QPointer<QWidget> &known : seen) {
        if (known == found)
            return;
    }
    // Recorded before answering, since poll() can run again inside an event loop the answer
    // starts.
    seen.append(found);
    if (m_answer)
        m_answer(found);
}
