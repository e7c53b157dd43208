#pragma once

#include <QWidget>

class QLabel;

// Covers the web view when a load fails or the renderer dies: a warning sign, a
// title, the reason and a retry button.
class ErrorOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit ErrorOverlay(QWidget *parent = nullptr);

    void setMessage(const QString &text);
    QString title() const;
    QString message() const;

Q_SIGNALS:
    void retryRequested();

private:
    QLabel *m_title = nullptr;
    QLabel *m_message = nullptr;
};
