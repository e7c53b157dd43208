#include "web/ErrorOverlay.h"

#include "web/OverlayTitleStrip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel *centredLabel(const QString &text, const QString &styleSheet, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(styleSheet);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

ErrorOverlay::ErrorOverlay(QWidget *parent)
    : QWidget(parent)
{
    setStyleSheet(QStringLiteral("background: #F5F7FA;"));
    // A plain QWidget subclass paints no style-sheet background of its own; without
    // this the page would show through.
    setAttribute(Qt::WA_StyledBackground, true);

    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    m_icon = centredLabel(QString(QChar(0x26A0)),
                          QStringLiteral("color:#F56C6C; font-size:44px; background:transparent;"), this);
    layout->addWidget(m_icon);
    m_title = centredLabel(QStringLiteral("网络连接失败"),
                           QStringLiteral("color:#303133; font-size:19px; font-weight:bold; background:transparent;"),
                           this);
    layout->addWidget(m_title);
    setAccessibleName(m_title->text());
    m_message = centredLabel(QStringLiteral("请检查网络连接后重试"),
                             QStringLiteral("color:#909399; font-size:13px; background:transparent;"), this);
    layout->addWidget(m_message);

    auto *buttonRow = new QHBoxLayout();
    buttonRow->addStretch();
    auto *retry = new QPushButton(QStringLiteral("重 试"), this);
    retry->setStyleSheet(QStringLiteral(
        "QPushButton{background:#22C55E;color:#fff;border:none;border-radius:10px;font-size:15px;"
        "font-weight:bold;font-family:'Microsoft YaHei';}QPushButton:hover{background:#16A34A;}"));
    retry->setFixedSize(140, 42);
    retry->setCursor(Qt::PointingHandCursor);
    // Read out as "重试", not letter by letter.
    retry->setAccessibleName(QStringLiteral("重试"));
    // The keyboard's way to it: the overlay hands its focus on, Enter presses it.
    retry->setAutoDefault(true);
    setFocusProxy(retry);
    connect(retry, &QPushButton::clicked, this, &ErrorOverlay::retryRequested);
    buttonRow->addWidget(retry);
    m_retry = retry;
    buttonRow->addStretch();
    layout->addLayout(buttonRow);
    layout->addStretch();

    // Outside the layout: edge to edge along the top, over the layout's margins.
    m_strip = new OverlayTitleStrip(this);
    m_strip->setGeometry(0, 0, width(), OverlayTitleStrip::kHeight);
    connect(m_strip, &OverlayTitleStrip::minimiseRequested, this, &ErrorOverlay::minimiseRequested);
    connect(m_strip, &OverlayTitleStrip::closeRequested, this, &ErrorOverlay::closeRequested);
    connect(m_strip, &OverlayTitleStrip::maximiseToggleRequested, this, &ErrorOverlay::maximiseToggleRequested);
}

void ErrorOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_strip->setGeometry(0, 0, width(), OverlayTitleStrip::kHeight);
    // Keeps the strip above its siblings, so that nothing overlapping it takes its mouse presses.
    m_strip->raise();
}

void ErrorOverlay::setTitle(const QString &text)
{
    m_title->setText(text);
    // What a screen reader says of the overlay as a whole.
    setAccessibleName(text);
}

void ErrorOverlay::setMessage(const QString &text)
{
    m_message->setText(text);
}

// Starts from the button and widens the rectangle by each label's text. It relies on the
// children's current geometry, so the result means something only once the layout has placed them.
QRect ErrorOverlay::contentRect() const
{
    // The labels span the width; their text is what counts.
    QRect content = m_retry->geometry();
    // The casts give the list a single element type, as m_icon is held as a plain QWidget.
    for (const QWidget *label : {m_icon, static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_message)}) {
        const QSize text = label->sizeHint();
        QRect shown(QPoint(0, 0), text);
        // The text's size is centred on its label: a text 130 wide in a label spanning x 0 to 599
        // counts as x 235 to 364.
        shown.moveCenter(label->geometry().center());
        content |= shown;
    }
    return content;
}

QString ErrorOverlay::title() const
{
    return m_title->text();
}

QString ErrorOverlay::message() const
{
    return m_message->text();
}
