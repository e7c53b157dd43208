/*
 * Shows one download's state in a single label and two buttons placed over the parent widget. Each
 * of the show methods first sets the folder, the text and which button is visible, then ends in
 * place(), which sizes the notice, anchors it and makes it visible. A filter on the parent repeats
 * place() while the notice is up, so it keeps to its corner. The cancel button only emits a
 * signal: the text changes when the owner calls showCancelled().
 */
#include "web/DownloadNotice.h"

#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include <algorithm>

namespace {

constexpr int kWidth = 380;
constexpr int kMargin = 16;

} // namespace

DownloadNotice::DownloadNotice(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("downloadNotice"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral(
        "QWidget#downloadNotice { background:#fff; border:1px solid #d6dfee; border-radius:8px; }"
        "QLabel { color:#2c3e5c; font-size:13px; background:transparent; }"
        "QPushButton { background:#eef4ff; color:#2f6bff; border:none; border-radius:5px; padding:4px 10px;"
        " font-size:13px; }"
        "QPushButton:hover { background:#dce8ff; }"
        "QToolButton { background:transparent; border:none; color:#909399; font-size:13px; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 8, 8);
    row->setSpacing(8);
    m_text = new QLabel(this);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(m_text, 1);
    m_open = new QPushButton(QStringLiteral("打开文件夹"), this);
    m_open->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_open);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setObjectName(QStringLiteral("downloadCancel"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_cancel->hide();
    row->addWidget(m_cancel);
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("downloadNoticeClose"));
    close->setText(QStringLiteral("\u2715"));
    close->setCursor(Qt::PointingHandCursor);
    close->setToolTip(QStringLiteral("关闭提示"));
    close->setAccessibleName(QStringLiteral("关闭提示"));
    setAccessibleName(QStringLiteral("下载"));
    row->addWidget(close);
    connect(m_open, &QPushButton::clicked, this, &DownloadNotice::openFolder);
    connect(m_cancel, &QPushButton::clicked, this, &DownloadNotice::cancelRequested);
    // Closing only hides the notice and does not emit cancelRequested; the next showProgress()
    // brings it back through place().
    connect(close, &QToolButton::clicked, this, &QWidget::hide);
    // The notice sits in no layout of its parent, so it learns of the parent's new size only by
    // watching its events.
    if (parent)
        parent->installEventFilter(this);
    hide();
}

QString DownloadNotice::progressText(const QString &fileName, qint64 received, qint64 total)
{
    // Without a positive total there is no percentage to give, and the division below must not see
    // zero.
    if (total <= 0)
        return QStringLiteral("正在下载 %1…").arg(fileName);
    // Whole percent, rounded down: 3 of 7 bytes gives 300 / 7 = 42. More bytes than announced
    // still reads 100.
    const qint64 percent = std::clamp<qint64>(received * 100 / total, 0, 100);
    return QStringLiteral("正在下载 %1… %2%").arg(fileName).arg(percent);
}

void DownloadNotice::showProgress(const QString &fileName, qint64 received, qint64 total)
{
    m_folder.clear();
    m_text->setText(progressText(fileName, received, total));
    m_open->hide();
    m_cancel->show();
    place();
}

void DownloadNotice::showSaved(const QString &path)
{
    // For /home/a/x.pdf this keeps /home/a. The other states clear it, so folder() is empty unless
    // a saved file is shown.
    m_folder = QFileInfo(path).absolutePath();
    m_text->setText(QStringLiteral("已保存到 %1").arg(QDir::toNativeSeparators(path)));
    m_cancel->hide();
    m_open->show();
    place();
}

QString DownloadNotice::failedText(const QString &fileName, const QString &reason)
{
    return QStringLiteral("下载失败：%1（%2）").arg(reason, fileName);
}

void DownloadNotice::showFailed(const QString &fileName, const QString &reason)
{
    m_folder.clear();
    m_text->setText(failedText(fileName, reason));
    m_open->hide();
    m_cancel->hide();
    place();
}

void DownloadNotice::showCancelled(const QString &fileName)
{
    m_folder.clear();
    m_text->setText(QStringLiteral("已取消下载 %1").arg(fileName));
    m_open->hide();
    m_cancel->hide();
    place();
}

QString DownloadNotice::text() const
{
    return m_text->text();
}

bool DownloadNotice::eventFilter(QObject *watched, QEvent *event)
{
    // The visibility test matters because place() ends in show(): without it, resizing the window
    // would bring back a notice the user closed.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return QWidget::eventFilter(watched, event);
}

void DownloadNotice::place()
{
    QWidget *area = parentWidget();
    if (!area)
        return;
    // In a parent 1000 wide the notice is 380 wide at x = 604; in one 300 wide it shrinks to 268
    // at x = 16.
    const int width = std::min(kWidth, area->width() - 2 * kMargin);
    // The wrapped text makes the height depend on the width; where the layout gives no such
    // height, the size hint stands in.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry(area->width() - width - kMargin, area->height() - height - kMargin, width, height);
    raise();
    show();
}

void DownloadNotice::openFolder()
{
    if (!m_folder.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_folder));
}
