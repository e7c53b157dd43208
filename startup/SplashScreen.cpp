/*
 * Shows a borderless picture with rounded corners and one status line, then fades away on request.
 * The constructor fixes the picture, and from it the window's size, shape and place; painting only
 * reads that picture and the status text. fadeOut() starts a delay, then the opacity animation,
 * whose end emits finished() and closes the window.
 */
#include "startup/SplashScreen.h"

#include "startup/RoundedWindowShape.h"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

namespace {

constexpr int kSubstituteHeight = 532;

} // namespace

SplashScreen::SplashScreen(QWidget *parent, const QString &imagePath)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    // Never steals the focus.
    setAttribute(Qt::WA_ShowWithoutActivating);

    const QScreen *screen = QGuiApplication::primaryScreen();
    m_picture = pictureFor(imagePath, screen ? screen->devicePixelRatio() : 1.0);
    setFixedSize(m_picture.deviceIndependentSize().toSize());
    // Everything outside the rounded shape stays see-through, or is cut away.
    applyRoundedWindowShape(this, rect(), kCornerRadius);

    // Without a screen the ratio above falls back to 1.0 and the window is not moved.
    if (screen) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

QPixmap SplashScreen::pictureFor(const QString &imagePath, qreal devicePixelRatio)
{
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const QPixmap loaded(imagePath);
    QPixmap picture;
    if (!loaded.isNull()) {
        // Sized in device pixels, with the height following the picture's proportions.
        picture = loaded.scaledToWidth(qRound(kDisplayedWidth * ratio), Qt::SmoothTransformation);
    } else {
        picture = QPixmap(qRound(kDisplayedWidth * ratio), qRound(kSubstituteHeight * ratio));
        picture.fill(QColor(47, 93, 126));
    }
    // Turns device pixels back into logical ones: at ratio 1.5 the substitute is 798 pixels high
    // and still measures 532.
    picture.setDevicePixelRatio(ratio);
    return picture;
}

void SplashScreen::setStatusText(const QString &text)
{
    if (text == m_status)
        return;
    m_status = text;
    update();
}

void SplashScreen::fadeOut(int delayMs)
{
    // The first call fixes the delay; a later one cannot shorten it.
    if (m_fading)
        return;
    m_fading = true;
    QTimer::singleShot(delayMs, this, [this] { startFade(); });
}

void SplashScreen::startFade()
{
    // No parent: the animation deletes itself when it stops (or when the splash goes).
    auto *fade = new QPropertyAnimation(this, "windowOpacity");
    fade->setDuration(kFadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    // Slow at first: halfway through the time the opacity is still 0.875.
    fade->setEasingCurve(QEasingCurve::InCubic);
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        Q_EMIT finished();
        close();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void SplashScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.setClipPath(shape, Qt::ReplaceClip);
    painter.drawPixmap(rect(), m_picture);

    if (m_status.isEmpty())
        return;
    // In the artwork's calm lower left, lined up with its title.
    QFont font = painter.font();
    font.setPixelSize(15);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, 220));
    // Shares of the window, so the line keeps its place over the artwork: at a height of 532 it
    // starts at 426.
    const QRect line(qRound(width() * 0.08), qRound(height() * 0.80), qRound(width() * 0.45), 24);
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, m_status);
}
