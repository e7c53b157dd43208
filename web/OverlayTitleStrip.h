#pragma once

#include <QPoint>
#include <QWidget>

// The title strip of the error overlay: while the overlay hides the page, and with it
// the page's own title bar, the frameless window is still moved, minimised and closed
// here. Pressing on the strip drags the window; the two buttons ask the owner.
class OverlayTitleStrip : public QWidget
{
    Q_OBJECT

public:
    explicit OverlayTitleStrip(QWidget *parent = nullptr);

    static constexpr int kHeight = 36;

Q_SIGNALS:
    void minimiseRequested();
    void closeRequested();
    // A double click on the strip, as on a title bar.
    void maximiseToggleRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    // Where the window's corner lies from the pointer while it is dragged by hand.
    QPoint m_grab;
    bool m_dragging = false;
};
