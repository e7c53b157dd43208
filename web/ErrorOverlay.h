#pragma once

#include <QRect>
#include <QWidget>

class OverlayTitleStrip;
class QLabel;

// Covers the web view when a load fails or the renderer dies: a warning sign, a
// title, the reason and a retry button, under a title strip that moves, minimises
// and closes the window in place of the page's own title bar.
class ErrorOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit ErrorOverlay(QWidget *parent = nullptr);

    void setTitle(const QString &text);
    void setMessage(const QString &text);
    // Where the sign, the texts and the button lie, in the overlay's coordinates: what
    // a dialog over the overlay should leave uncovered.
    QRect contentRect() const;
    QString title() const;
    QString message() const;

Q_SIGNALS:
    void retryRequested();
    void minimiseRequested();
    void closeRequested();
    void maximiseToggleRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    OverlayTitleStrip *m_strip = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_message = nullptr;
    QWidget *m_icon = nullptr;
    QWidget *m_retry = nullptr;
};
