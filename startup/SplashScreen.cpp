#include "startup/SplashScreen.h"

#include <QColor>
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
    // Never steals the focus, and everything outside the rounded shape stays see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);

    const QPixmap loaded(imagePath);
    if (!loaded.isNull()) {
        m_picture = loaded.scaledToWidth(kDisplayedWidth, Qt::SmoothTransformation);
    } else {
        m_picture = QPixmap(kDisplayedWidth, kSubstituteHeight);
        m_picture.fill(QColor(47, 93, 126));
    }
    setFixedSize(m_picture.size());

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void SplashScreen::fadeOut(int delayMs)
{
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
}
