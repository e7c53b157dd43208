#include "web/FileDialogSizer.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QScreen>
#include <QTreeView>

#include <algorithm>

namespace {

const QSize kRoomy(880, 560);

} // namespace

FileDialogSizer::FileDialogSizer(QObject *parent)
    : QObject(parent)
{
    qApp->installEventFilter(this);
}

bool FileDialogSizer::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        if (auto *dialog = qobject_cast<QFileDialog *>(watched))
            fit(dialog);
    }
    return QObject::eventFilter(watched, event);
}

void FileDialogSizer::fit(QFileDialog *dialog)
{
    auto *details = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    if (!details)
        return; // the desktop's own dialog: nothing of ours to size
    QSize room = kRoomy;
    if (const QScreen *screen = dialog->screen())
        room = room.boundedTo(screen->availableGeometry().size() * 0.9);
    if (dialog->width() < room.width() || dialog->height() < room.height()) {
        // Centred where it was meant to be (over the window it belongs to), and whole on
        // the screen.
        const QWidget *owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
        const QPoint centre = owner ? owner->frameGeometry().center() : dialog->frameGeometry().center();
        dialog->resize(dialog->size().expandedTo(room));
        QRect placed = dialog->frameGeometry();
        placed.moveCenter(centre);
        if (const QScreen *screen = dialog->screen()) {
            const QRect area = screen->availableGeometry();
            placed.moveRight(std::min(placed.right(), area.right()));
            placed.moveBottom(std::min(placed.bottom(), area.bottom()));
            placed.moveLeft(std::max(placed.left(), area.left()));
            placed.moveTop(std::max(placed.top(), area.top()));
        }
        dialog->move(placed.topLeft());
    }
    // Size, type and date as wide as what they hold, also once the folder has been
    // read (that comes later); the name takes the rest.
    QHeaderView *header = details->header();
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}
