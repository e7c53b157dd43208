#include "web/ErrorOverlay.h"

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
    layout->addWidget(centredLabel(QString(QChar(0x26A0)),
                                   QStringLiteral("color:#F56C6C; font-size:44px; background:transparent;"), this));
    m_title = centredLabel(QStringLiteral("网络连接失败"),
                           QStringLiteral("color:#303133; font-size:19px; font-weight:bold; background:transparent;"),
                           this);
    layout->addWidget(m_title);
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
    connect(retry, &QPushButton::clicked, this, &ErrorOverlay::retryRequested);
    buttonRow->addWidget(retry);
    buttonRow->addStretch();
    layout->addLayout(buttonRow);
    layout->addStretch();
}

void ErrorOverlay::setMessage(const QString &text)
{
    m_message->setText(text);
}

QString ErrorOverlay::title() const
{
    return m_title->text();
}

QString ErrorOverlay::message() const
{
    return m_message->text();
}
