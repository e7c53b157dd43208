/*
 * Checks when the splash asks to fade and how the main window is then revealed. The timing test is
 * data-driven: each row feeds one trigger to a SplashCloser at a set moment of a ManualClock, then
 * compares the number and time of its fade requests, so no real seconds pass. The other tests call
 * revealWindow on real widgets and do wait in real time, so they need a platform that can expose
 * and activate windows.
 */
#include "startup/SplashCloser.h"
#include "startup/WindowReveal.h"
#include "tests/support/ManualClock.h"

#include <QEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <QWidget>

namespace {

enum class Trigger { None, Ready, Failed };

void fire(SplashCloser &closer, Trigger trigger)
{
    if (trigger == Trigger::Ready)
        closer.onPageReady();
    else if (trigger == Trigger::Failed)
        closer.onPageFailed();
}

// Notes the window's opacity at the moment it becomes enabled.
class EnableWatcher : public QObject
{
public:
    // Stays -1 if the window is never enabled, which cannot be mistaken for a real opacity.
    double opacityWhenEnabled = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The cast is unchecked, so install this filter on widgets only.
        auto *widget = static_cast<QWidget *>(watched);
        // Qt sends EnabledChange after the state has changed, and for disabling too, hence the
        // isEnabled() test.
        if (event->type() == QEvent::EnabledChange && widget->isEnabled())
            opacityWhenEnabled = widget->windowOpacity();
        return false;
    }
};

} // namespace

// Lets QTest store a Trigger in a data column and QFETCH read it back.
Q_DECLARE_METATYPE(Trigger)

class TestSplashTiming : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstTriggerDecides_data();
    void firstTriggerDecides();
    void revealEnablesOnlyWhenOpaque();
    void windowHeldOffScreenIsRevealedWhole();
    void windowClosedWhileHeldStaysClosed();
};

void TestSplashTiming::firstTriggerDecides_data()
{
    QTest::addColumn<Trigger>("trigger");
    QTest::addColumn<int>("triggerAtMs");
    QTest::addColumn<bool>("fadesAtOnce");
    QTest::addColumn<int>("fadeAtMs");

    // The product's own 2000 ms minimum and 10000 ms fallback, on a clock the test moves.
    QTest::newRow("ready inside the minimum waits it out") << Trigger::Ready << 500 << false << 2000;
    // With 1999 and 2000 ms these two rows pin the boundary: the minimum itself already counts as
    // waited out.
    QTest::newRow("ready just before the minimum waits the rest") << Trigger::Ready << 1999 << false << 2000;
    QTest::newRow("ready at the minimum fades at once") << Trigger::Ready << 2000 << true << 2000;
    QTest::newRow("ready after the minimum fades at once") << Trigger::Ready << 2500 << true << 2500;
    QTest::newRow("failure at the start fades at once") << Trigger::Failed << 0 << true << 0;
    QTest::newRow("failure inside the minimum fades at once") << Trigger::Failed << 500 << true << 500;
    QTest::newRow("failure after the minimum fades at once") << Trigger::Failed << 2500 << true << 2500;
    QTest::newRow("nothing happens: the fallback fades") << Trigger::None << 0 << false << 10000;
}

void TestSplashTiming::firstTriggerDecides()
{
    QFETCH(Trigger, trigger);
    QFETCH(int, triggerAtMs);
    QFETCH(bool, fadesAtOnce);
    QFETCH(int, fadeAtMs);

    ManualClock clock;
    SplashCloser closer(SplashCloser::kMinimumMs, SplashCloser::kFallbackMs, nullptr, &clock);
    QSignalSpy fades(&closer, &SplashCloser::fadeRequested);
    qint64 fadeClock = -1;
    // Runs during the emission, so it holds the closer's own time of the request; -1 would mean no
    // request came.
    connect(&closer, &SplashCloser::fadeRequested, this, [&] { fadeClock = closer.elapsedMs(); });

    closer.startClock();
    closer.startFallback();
    if (trigger != Trigger::None) {
        clock.advance(triggerAtMs);
        QCOMPARE(fades.count(), 0);
        fire(closer, trigger);
        QCOMPARE(fades.count(), fadesAtOnce ? 1 : 0);
    }
    if (!fadesAtOnce) {
        // Stops 1 ms short of the expected fade. Ready at 500 with a fade at 2000 advances 2000 -
        // 500 - 1 = 1499, to 1999; the next step of 1 reaches 2000. With no trigger the first step
        // is 9999.
        clock.advance(fadeAtMs - clock.nowMs() - 1);
        QCOMPARE(fades.count(), 0); // a millisecond before its moment
        clock.advance(1);
    }
    QCOMPARE(fades.count(), 1);
    QCOMPARE(fadeClock, qint64(fadeAtMs));

    // Whatever comes later (another load, a failed retry, the fallback) changes nothing.
    closer.onPageReady();
    closer.onPageFailed();
    closer.onPageReady();
    // Longer than the whole fallback, so its moment passes in every row: after a fade at 2000 the
    // clock ends at 12100.
    clock.advance(SplashCloser::kFallbackMs + 100);
    QCOMPARE(fades.count(), 1);
}

void TestSplashTiming::revealEnablesOnlyWhenOpaque()
{
    QWidget window;
    window.resize(300, 200);
    window.setWindowOpacity(kHiddenWindowOpacity);
    window.setEnabled(false);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Declared after the window, so it is destroyed first and Qt drops the filter before the
    // widget goes.
    EnableWatcher watcher;
    window.installEventFilter(&watcher);

    revealWindow(&window, 120);
    QVERIFY(!window.isEnabled());
    // No events have been processed since the call, so the fade must still be near its start.
    QVERIFY(window.windowOpacity() < 0.5);
    QVERIFY(QTest::qWaitForWindowActive(&window));

    QTRY_VERIFY_WITH_TIMEOUT(window.isEnabled(), 5000);
    QCOMPARE(watcher.opacityWhenEnabled, 1.0);
    QCOMPARE(window.windowOpacity(), 1.0);
}

void TestSplashTiming::windowHeldOffScreenIsRevealedWhole()
{
    // How a window is held where the screen cannot blend: shown to Qt, not on screen.
    QWidget window;
    window.resize(300, 200);
    window.setEnabled(false);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    QVERIFY(window.isVisible());
    // A widget kept off screen may have no native window yet, so a null handle passes as well.
    QVERIFY(!window.windowHandle() || !window.windowHandle()->isVisible());

    revealWindow(&window, 120);
    // On the screen at once, whole and taking input: no fade the screen could not show.
    QVERIFY(!window.testAttribute(Qt::WA_DontShowOnScreen));
    QVERIFY(window.isEnabled());
    QCOMPARE(window.windowOpacity(), 1.0);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.windowHandle()->isVisible());
}

void TestSplashTiming::windowClosedWhileHeldStaysClosed()
{
    // The page may close the window before the splash has gone.
    for (const bool offScreen : {false, true}) {
        QWidget window;
        window.resize(300, 200);
        window.setEnabled(false);
        window.setWindowOpacity(kHiddenWindowOpacity);
        window.setAttribute(Qt::WA_DontShowOnScreen, offScreen);
        window.show();
        window.close();
        revealWindow(&window, 120);
        // Outlasts the 120 ms passed to revealWindow, so a window shown again during or at the end
        // of the fade would be caught.
        QTest::qWait(200);
        QVERIFY2(!window.isVisible(), offScreen ? "held off screen" : "held faint");
    }
}

QTEST_MAIN(TestSplashTiming)
#include "tst_splashtiming.moc"
