#include "startup/SplashScreen.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

class TestSplashScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void carriedPictureIsScaledTo945();
    void missingPictureGivesRoundedSubstitute();
    void staysOnTopWithoutTakingFocus();
    void fadeOutTwiceFadesOnce();
    void closingWithoutFadeEmitsNothing();
};

void TestSplashScreen::carriedPictureIsScaledTo945()
{
    const QImage carried(QStringLiteral(":/splash.png"));
    QCOMPARE(carried.size(), QSize(1672, 941));

    SplashScreen splash;
    QCOMPARE(splash.size(), QSize(945, 532));
    // Centred on the available area of the primary screen.
    QCOMPARE(splash.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
}

void TestSplashScreen::missingPictureGivesRoundedSubstitute()
{
    SplashScreen splash(nullptr, QStringLiteral(":/no/such/picture.png"));
    QCOMPARE(splash.size(), QSize(945, 532));
    QCOMPARE(splash.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());

    const QImage shot = splash.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(shot.size(), QSize(945, 532));
    const QColor fill(47, 93, 126);
    QCOMPARE(shot.pixelColor(472, 266), fill);
    // Just inside the straight edges the picture is there, in the corners nothing is.
    QCOMPARE(shot.pixelColor(472, 0), fill);
    QCOMPARE(shot.pixelColor(0, 266), fill);
    for (const QPoint corner : {QPoint(0, 0), QPoint(944, 0), QPoint(0, 531), QPoint(944, 531),
                                QPoint(3, 3), QPoint(941, 528)})
        QCOMPARE(shot.pixelColor(corner).alpha(), 0);
    // Past the radius of 18 the corner is fully painted again.
    QCOMPARE(shot.pixelColor(18, 18), fill);
    QCOMPARE(shot.pixelColor(926, 513), fill);
}

void TestSplashScreen::staysOnTopWithoutTakingFocus()
{
    SplashScreen splash;
    const Qt::WindowFlags flags = splash.windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::SplashScreen);
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(splash.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(splash.testAttribute(Qt::WA_ShowWithoutActivating));
}

void TestSplashScreen::fadeOutTwiceFadesOnce()
{
    SplashScreen splash;
    splash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&splash));
    QSignalSpy finished(&splash, &SplashScreen::finished);
    bool visibleAtFinish = false;
    connect(&splash, &SplashScreen::finished, this, [&] { visibleAtFinish = splash.isVisible(); });

    splash.fadeOut(50);
    splash.fadeOut(0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(splash.windowOpacity(), 1.0);

    QVERIFY(finished.wait(5000));
    // `finished` comes while the splash is still there; it closes right after.
    QVERIFY(visibleAtFinish);
    QVERIFY(!splash.isVisible());
    QCOMPARE(splash.windowOpacity(), 0.0);

    splash.fadeOut(0);
    QTest::qWait(2 * SplashScreen::kFadeMs);
    QCOMPARE(finished.count(), 1);
}

void TestSplashScreen::closingWithoutFadeEmitsNothing()
{
    SplashScreen splash;
    splash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&splash));
    QSignalSpy finished(&splash, &SplashScreen::finished);
    splash.close();
    QVERIFY(!splash.isVisible());
    QTest::qWait(2 * SplashScreen::kFadeMs);
    QCOMPARE(finished.count(), 0);
}

QTEST_MAIN(TestSplashScreen)
#include "tst_splashscreen.moc"
