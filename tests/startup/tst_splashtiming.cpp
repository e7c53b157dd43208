#include "startup/SplashCloser.h"
#include "startup/WindowReveal.h"

#include <QEvent>
#include <QSignalSpy>
#include <QTest>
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
    double opacityWhenEnabled = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *widget = static_cast<QWidget *>(watched);
        if (event->type() == QEvent::EnabledChange && widget->isEnabled())
            opacityWhenEnabled = widget->windowOpacity();
        return false;
    }
};

} // namespace

Q_DECLARE_METATYPE(Trigger)

class TestSplashTiming : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstTriggerDecides_data();
    void firstTriggerDecides();
    void revealEnablesOnlyWhenOpaque();
};

void TestSplashTiming::firstTriggerDecides_data()
{
    QTest::addColumn<int>("minimumMs");
    QTest::addColumn<int>("fallbackMs");
    QTest::addColumn<Trigger>("trigger");
    QTest::addColumn<int>("triggerAtMs");
    QTest::addColumn<bool>("fadesAtOnce");
    QTest::addColumn<int>("earliestFadeMs");

    // The product's 2000 ms minimum and 10000 ms fallback, scaled down.
    QTest::newRow("ready inside the minimum waits it out") << 400 << 900 << Trigger::Ready << 100 << false << 400;
    QTest::newRow("ready after the minimum fades at once") << 150 << 900 << Trigger::Ready << 250 << true << 150;
    QTest::newRow("failure inside the minimum fades at once") << 400 << 900 << Trigger::Failed << 0 << true << 0;
    QTest::newRow("failure after the minimum fades at once") << 150 << 900 << Trigger::Failed << 250 << true << 150;
    QTest::newRow("nothing happens: the fallback fades") << 100 << 300 << Trigger::None << 0 << false << 300;
}

void TestSplashTiming::firstTriggerDecides()
{
    QFETCH(int, minimumMs);
    QFETCH(int, fallbackMs);
    QFETCH(Trigger, trigger);
    QFETCH(int, triggerAtMs);
    QFETCH(bool, fadesAtOnce);
    QFETCH(int, earliestFadeMs);

    SplashCloser closer(minimumMs, fallbackMs);
    QSignalSpy fades(&closer, &SplashCloser::fadeRequested);
    qint64 fadeClock = -1;
    connect(&closer, &SplashCloser::fadeRequested, this, [&] { fadeClock = closer.elapsedMs(); });

    closer.startClock();
    closer.startFallback();
    if (trigger != Trigger::None) {
        if (triggerAtMs > 0)
            QTest::qWait(triggerAtMs);
        QCOMPARE(fades.count(), 0);
        fire(closer, trigger);
        QCOMPARE(fades.count(), fadesAtOnce ? 1 : 0);
    }
    if (fades.isEmpty())
        QVERIFY(fades.wait(fallbackMs + 5000));
    QCOMPARE(fades.count(), 1);
    QVERIFY2(fadeClock >= earliestFadeMs, qPrintable(QString::number(fadeClock)));

    // Whatever comes later (another load, a failed retry, the fallback) changes nothing.
    closer.onPageReady();
    closer.onPageFailed();
    closer.onPageReady();
    QTest::qWait(fallbackMs + 100);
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
    EnableWatcher watcher;
    window.installEventFilter(&watcher);

    revealWindow(&window, 120);
    QVERIFY(!window.isEnabled());
    QVERIFY(window.windowOpacity() < 0.5);
    QVERIFY(QTest::qWaitForWindowActive(&window));

    QTRY_VERIFY_WITH_TIMEOUT(window.isEnabled(), 5000);
    QCOMPARE(watcher.opacityWhenEnabled, 1.0);
    QCOMPARE(window.windowOpacity(), 1.0);
}

QTEST_MAIN(TestSplashTiming)
#include "tst_splashtiming.moc"
