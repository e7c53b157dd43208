#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

// The start-up picture: borderless, always on top, rounded, centred on the primary
// screen. It shows until told to fade; `finished` comes when the fade is over.
class SplashScreen : public QWidget
{
    Q_OBJECT

public:
    // imagePath lets a test show a picture other than the carried one (or none).
    explicit SplashScreen(QWidget *parent = nullptr,
                          const QString &imagePath = QStringLiteral(":/splash.png"));

    // Starts the fade after delayMs; every later call is ignored.
    void fadeOut(int delayMs);

    // A line of text under the artwork's title, telling of long work; empty for none.
    void setStatusText(const QString &text);
    QString statusText() const { return m_status; }

    // The picture for a screen of this pixel ratio: the image scaled to the displayed
    // width in that screen's own pixels (sharp at 125 % and 150 %), or the substitute.
    static QPixmap pictureFor(const QString &imagePath, qreal devicePixelRatio);

    static constexpr int kDisplayedWidth = 945;
    static constexpr int kCornerRadius = 18;
    static constexpr int kFadeMs = 320;

Q_SIGNALS:
    void finished();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void startFade();

    QPixmap m_picture;
    QString m_status;
    bool m_fading = false;
};
