/*
 * Gives a frameless window a strip to drag and two buttons, and leaves minimising, closing and
 * maximising to whoever receives its signals. A left press first offers the drag to the platform;
 * only if that is declined do m_grab and m_dragging carry it through the move events until
 * release.
 */
#include "web/OverlayTitleStrip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QWindow>

namespace {

// The hover argument holds bare declarations, not a whole rule: they are put between the braces of
// the hover selector.
QToolButton *stripButton(const char *name, const QString &text, const QString &hover, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setText(text);
    button->setFixedSize(46, OverlayTitleStrip::kHeight);
    button->setCursor(Qt::PointingHandCursor);
    // Reached by Tab, not taken by a click; where the keyboard is shows.
    button->setFocusPolicy(Qt::TabFocus);
    // The hover rule stands after the focus rule, so a button that is both focused and under the
    // pointer shows its hover colours.
    button->setStyleSheet(QStringLiteral("QToolButton{background:transparent;border:none;color:#606266;font-size:15px;}"
                                         "QToolButton:focus{background:#e4e7ed;}QToolButton:hover{%1}")
                              .arg(hover));
    return button;
}

} // namespace

OverlayTitleStrip::OverlayTitleStrip(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("overlayTitleStrip"));
    setFixedHeight(kHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 0, 0);
    row->setSpacing(0);
    auto *title = new QLabel(QStringLiteral("Quillon"), this);
    title->setStyleSheet(QStringLiteral("color:#909399; font-size:13px; background:transparent;"));
    // Presses on the name drag the window like the rest of the strip.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title);
    row->addStretch();
    QToolButton *minimise = stripButton("stripMinimise", QStringLiteral("\u2014"),
                                        QStringLiteral("background:#E4E7ED;"), this);
    minimise->setToolTip(QStringLiteral("最小化"));
    // Read out by screen readers: the glyphs alone would be announced as "button".
    minimise->setAccessibleName(QStringLiteral("最小化"));
    QToolButton *close = stripButton("stripClose", QStringLiteral("\u2715"),
                                     QStringLiteral("background:#F56C6C;color:#fff;"), this);
    close->setToolTip(QStringLiteral("关闭"));
    close->setAccessibleName(QStringLiteral("关闭"));
    row->addWidget(minimise);
    row->addWidget(close);
    connect(minimise, &QToolButton::clicked, this, &OverlayTitleStrip::minimiseRequested);
    connect(close, &QToolButton::clicked, this, &OverlayTitleStrip::closeRequested);
}

void OverlayTitleStrip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // The system's own move where the platform offers one (it snaps and it knows the
    // screen edges); otherwise the window follows the pointer.
    QWindow *handle = window()->windowHandle();
    // The handle is null until the window has a platform window. Once the system has taken the
    // move, m_dragging stays false and the handlers below leave the events to the base class.
    if (handle && handle->startSystemMove())
        return;
    // With the window at (100, 50) and the pointer at (130, 60) the offset is (-30, -10); moving
    // the pointer to (230, 160) then puts the window at (200, 150).
    m_grab = window()->pos() - event->globalPosition().toPoint();
    m_dragging = true;
}

void OverlayTitleStrip::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    // Global coordinates are needed: positions within the strip shift as the window moves under
    // the pointer.
    window()->move(event->globalPosition().toPoint() + m_grab);
}

void OverlayTitleStrip::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    m_dragging = false;
}

void OverlayTitleStrip::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    // Qt delivers the second press as this event instead of a press, so with the flag cleared,
    // moving before the release does not drag the window.
    m_dragging = false;
    Q_EMIT maximiseToggleRequested();
}
