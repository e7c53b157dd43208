/*
 * Checks the splash window's picture, status line, window flags and closing behaviour, mostly on
 * real widgets grabbed as images or shown on screen. The picture cases compare sizes and pixels,
 * both for the carried image and for the substitute drawn when it can't be loaded. The update line
 * is driven through callbacks with a shortened quiet time. The closing cases count the finished
 * signal, which belongs to the fade and not to a plain close.
 */
#include "startup/SplashScreen.h"
#include "startup/UpdateStatusLine.h"

#include <QElapsedTimer>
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
    void pictureIsDrawnAtTheScreensPixelRatio_data();
    void pictureIsDrawnAtTheScreensPixelRatio();
    void statusLineShowsUnderTheTitle();
    void updateLineAfterQuietWork_data();
    void updateLineAfterQuietWork();
    void missingPictureGivesRoundedSubstitute();
    void staysOnTopWithoutTakingFocus();
    void fadeOutTwiceFadesOnce();
    void closingWithoutFadeEmitsNothing();
};

void TestSplashScreen::carriedPictureIsScaledTo945()
{
    const QImage carried(QStringLiteral(":/splash.png"));
    // The expected height below follows from this size: 941 * 945 / 1672 is 531.85, which rounds
    // to 532.
    QCOMPARE(carried.size(), QSize(1672, 941));

    SplashScreen splash;
    QCOMPARE(splash.size(), QSize(945, 532));
    // Centred on the available area of the primary screen.
    QCOMPARE(splash.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
}

void TestSplashScreen::pictureIsDrawnAtTheScreensPixelRatio_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("pixels");
    const QString carried = QStringLiteral(":/splash.png");
    const QString missing = QStringLiteral(":/no/such/picture.png");
    QTest::newRow("100 %") << carried << 1.0 << QSize(945, 532);
    // 945 * 1.25 is 1181.25 and 532 * 1.25 is 665. At 1.5 the width is 1417.5, so the result
    // depends on rounding.
    QTest::newRow("125 %") << carried << 1.25 << QSize(1181, 665);
    QTest::newRow("150 %") << carried << 1.5 << QSize(1418, 798);
    QTest::newRow("substitute at 150 %") << missing << 1.5 << QSize(1418, 798);
}

void TestSplashScreen::pictureIsDrawnAtTheScreensPixelRatio()
{
    QFETCH(QString, image);
    QFETCH(qreal, ratio);
    QFETCH(QSize, pixels);
    // The static function takes the ratio as an argument, so each scale can be tried whatever
    // screen the test runs on. One pixel of tolerance covers the fractional sizes.
    const QPixmap picture = SplashScreen::pictureFor(image, ratio);
    // As many pixels as the screen shows, the same size on it.
    QVERIFY2(qAbs(picture.width() - pixels.width()) <= 1 && qAbs(picture.height() - pixels.height()) <= 1,
             qPrintable(QStringLiteral("%1x%2").arg(picture.width()).arg(picture.height())));
    QCOMPARE(picture.devicePixelRatio(), ratio);
    QCOMPARE(picture.deviceIndependentSize().toSize().width(), 945);
    QVERIFY(qAbs(picture.deviceIndependentSize().height() - 532) <= 1);
}

void TestSplashScreen::statusLineShowsUnderTheTitle()
{
    SplashScreen splash;
    // Taken before any text is set, as the reference for both the difference below and the final
    // check that clearing the text leaves no trace.
    const QImage plain = splash.grab().toImage();
    splash.setStatusText(QStringLiteral("正在更新… 37%"));
    QCOMPARE(splash.statusText(), QStringLiteral("正在更新… 37%"));
    const QImage told = splash.grab().toImage();
    QCOMPARE(told.size(), plain.size());
    // The line is drawn in the lower left, and only there.
    QRect changed;
    // Grows changed to the bounding box of every differing pixel. One stray pixel elsewhere would
    // stretch the box and fail the check: at 945 x 532 it must start below row 399 and end left of
    // column 472.
    for (int y = 0; y < told.height(); ++y)
        for (int x = 0; x < told.width(); ++x)
            if (told.pixel(x, y) != plain.pixel(x, y))
                changed |= QRect(x, y, 1, 1);
    QVERIFY(!changed.isEmpty());
    QVERIFY2(changed.top() > told.height() * 3 / 4 && changed.right() < told.width() / 2,
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(changed.x()).arg(changed.y()).arg(changed.width())
                            .arg(changed.height())));
    splash.setStatusText(QString());
    QCOMPARE(splash.grab().toImage(), plain);
}

void TestSplashScreen::updateLineAfterQuietWork_data()
{
    QTest::addColumn<bool>("busy");
    QTest::addColumn<qint64>("arrived");
    QTest::addColumn<qint64>("due");
    QTest::addColumn<QString>("line");
    QTest::newRow("update with its size known") << true << qint64(37) << qint64(100) << "正在更新… 37%";
    QTest::newRow("all arrived") << true << qint64(5000) << qint64(5000) << "正在更新… 100%";
    QTest::newRow("size not known yet") << true << qint64(0) << qint64(0) << "正在更新…";
    QTest::newRow("no update: silent") << false << qint64(0) << qint64(0) << "";
}

void TestSplashScreen::updateLineAfterQuietWork()
{
    QFETCH(bool, busy);
    QFETCH(qint64, arrived);
    QFETCH(qint64, due);
    QFETCH(QString, line);

    SplashScreen splash;
    // Starts with nothing arrived. The callback captures this by reference, so changing arrived
    // later is what the status line reads next.
    UpdateStatusLine::Bytes bytes{0, due};
    // 300 ms of quiet work stand for the product's 3 s.
    UpdateStatusLine status(&splash, [busy] { return busy; }, [&bytes] { return bytes; },
                            UpdateStatusLine::Timings{300, 20});
    QElapsedTimer clock;
    clock.start();
    status.start();
    QTest::qWait(100);
    // A busy machine can oversleep the 100 ms wait. Once 300 ms have passed the line may rightly
    // be showing, so the check is dropped then.
    if (clock.elapsed() < 300)
        QCOMPARE(splash.statusText(), QString()); // nothing said in the first moments
    bytes.arrived = arrived;
    if (line.isEmpty()) {
        // With the 100 ms above this makes at least 600 ms, twice the quiet time, so a line that
        // was going to appear would have done so.
        QTest::qWait(500);
        QCOMPARE(splash.statusText(), QString());
    } else {
        // Retries while the event loop runs, because the line may first show an earlier state.
        // With 37 of 100 bytes it settles at 37%; with due at 0 no percentage is shown.
        QTRY_COMPARE(splash.statusText(), line);
    }
    // The work is over: the line goes.
    status.stop();
    QCOMPARE(splash.statusText(), QString());
}

void TestSplashScreen::missingPictureGivesRoundedSubstitute()
{
    SplashScreen splash(nullptr, QStringLiteral(":/no/such/picture.png"));
    QCOMPARE(splash.size(), QSize(945, 532));
    QCOMPARE(splash.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());

    // A fixed format with separate alpha lets the fill be compared exactly and the corners be
    // tested for full transparency.
    const QImage shot = splash.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(shot.size(), QSize(945, 532));
    const QColor fill(47, 93, 126);
    QCOMPARE(shot.pixelColor(472, 266), fill);
    // Just inside the straight edges the picture is there, in the corners nothing is.
    QCOMPARE(shot.pixelColor(472, 0), fill);
    QCOMPARE(shot.pixelColor(0, 266), fill);
    // The four extreme corner pixels, then two a little further in. (3, 3) lies 15 pixels each way
    // from the arc's centre at (18, 18), about 21 in all, so it is still outside the radius.
    for (const QPoint corner : {QPoint(0, 0), QPoint(944, 0), QPoint(0, 531), QPoint(944, 531),
                                QPoint(3, 3), QPoint(941, 528)})
        QCOMPARE(shot.pixelColor(corner).alpha(), 0);
    // Past the radius of 18 the corner is fully painted again.
    QCOMPARE(shot.pixelColor(18, 18), fill);
    // The mirror of (18, 18) from the opposite corner: 944 - 18 and 531 - 18.
    QCOMPARE(shot.pixelColor(926, 513), fill);
}

void TestSplashScreen::staysOnTopWithoutTakingFocus()
{
    SplashScreen splash;
    const Qt::WindowFlags flags = splash.windowFlags();
    // The mask strips the hint bits, so only the window type is compared here; the hints are
    // tested one by one below.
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
    // Visibility has to be read inside the slot, since by the time the wait below returns the
    // splash may already be closed.
    connect(&splash, &SplashScreen::finished, this, [&] { visibleAtFinish = splash.isVisible(); });

    splash.fadeOut(50);
    // The second call asks for a zero duration while the first fade is pending. Both checks below
    // run before the event loop turns, so neither call may finish or change the opacity straight
    // away.
    splash.fadeOut(0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(splash.windowOpacity(), 1.0);

    QVERIFY(finished.wait(5000));
    // `finished` comes while the splash is still there; it closes right after.
    QVERIFY(visibleAtFinish);
    QVERIFY(!splash.isVisible());
    QCOMPARE(splash.windowOpacity(), 0.0);

    // Asking again after the splash has closed must not start another fade. Two full default fade
    // times leave room for a second signal to show up.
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
    // A fade started by mistake would end, and emit, within this wait.
    QTest::qWait(2 * SplashScreen::kFadeMs);
    QCOMPARE(finished.count(), 0);
}

QTEST_MAIN(TestSplashScreen)
#include "tst_splashscreen.moc"
