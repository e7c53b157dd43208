#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers modal dialogs and popup menus while the code under test runs them in
// their own event loops: each new one is recorded and handed to the answer.
class ModalWatcher : public QObject
{
    Q_OBJECT

public:
    using Answer = std::function<void(QWidget *)>;
    explicit ModalWatcher(Answer answer = {});

    void setAnswer(Answer answer) { m_answer = std::move(answer); }
    // Every dialog or menu seen so far, in order (null once it was deleted).
    QList<QPointer<QWidget>> seen;
    int seenCount() const { return int(seen.size()); }

private:
    void poll();

    Answer m_answer;
    QTimer m_timer;
};
