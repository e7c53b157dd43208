#include "ServiceSettings.h"
#include "VendorService.h"
#include "VersionGate.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Stands where the system browser would be: records what the dialog hands out.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened << url; }
};

// Runs handle on the modal dialog as soon as it shows; the poll dies with its owner.
void whenDialogShows(QObject *owner, std::function<void(QDialog *)> handle)
{
    auto *poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, owner, [poll, handle] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        handle(dialog);
    });
    poll->start(20);
}

QString styleColour(const QWidget *widget, QPalette::ColorRole role)
{
    return widget->palette().color(role).name();
}

} // namespace

class TestVersionGate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void expiredOnlyForLaterTwoPartVersions_data();
    void expiredOnlyForLaterTwoPartVersions();
    void gateStopsOnlyOnAClearAnswer_data();
    void gateStopsOnlyOnAClearAnswer();
    void dialogLooksAsDesigned();
    void dialogEndsByButtonOrEscape_data();
    void dialogEndsByButtonOrEscape();

private:
    UrlCatcher m_catcher;
    VendorService m_service;
};

void TestVersionGate::initTestCase()
{
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_catcher, "open");
    QVERIFY(m_service.start());
}

void TestVersionGate::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

void TestVersionGate::expiredOnlyForLaterTwoPartVersions_data()
{
    QTest::addColumn<QString>("minVersion");
    QTest::addColumn<bool>("expired");

    QTest::newRow("this version") << "2.31" << false;
    QTest::newRow("next minor") << "2.32" << true;
    QTest::newRow("next major") << "3.0" << true;
    QTest::newRow("older") << "1.99" << false;
    QTest::newRow("minor compared as a number") << "2.100" << true;
    QTest::newRow("leading zero") << "2.032" << true;
    QTest::newRow("three parts") << "2.31.1" << false;
    QTest::newRow("three parts, later") << "3.0.0" << false;
    QTest::newRow("one part") << "2" << false;
    QTest::newRow("one part, later") << "3" << false;
    QTest::newRow("empty minor") << "3." << false;
    QTest::newRow("non-numeric minor") << "2.x" << false;
    QTest::newRow("non-numeric major") << "v3.0" << false;
    QTest::newRow("empty") << "" << false;
}

void TestVersionGate::expiredOnlyForLaterTwoPartVersions()
{
    QFETCH(QString, minVersion);
    QFETCH(bool, expired);
    QCOMPARE(isVersionExpired(minVersion), expired);
}

void TestVersionGate::gateStopsOnlyOnAClearAnswer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // empty: the service's own answer
    QTest::addColumn<QByteArray>("faults");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<QString>("downloadUrl");

    const QByteArray none = "[]";
    const QByteArray later = R"({"code":0,"data":{"minVersion":"2.32","downloadUrl":"https://dl.quillon.example/q.exe"}})";
    QTest::newRow("service default 2.0") << 200 << QByteArray() << none << false << QString();
    QTest::newRow("later version") << 200 << later << none << true << "https://dl.quillon.example/q.exe";
    QTest::newRow("same version") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":"2.31"}})") << none << false << QString();
    QTest::newRow("no code counts as success") << 200 << QByteArray(R"({"data":{"minVersion":"3.0"}})") << none << true << QString();
    QTest::newRow("code as text counts as success")
        << 200 << QByteArray(R"({"code":"1","data":{"minVersion":"3.0"}})") << none << true << QString();
    QTest::newRow("code other than 0") << 200 << QByteArray(R"({"code":1,"data":{"minVersion":"3.0"}})") << none << false << QString();
    QTest::newRow("no download address") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":"2.40","downloadUrl":""}})")
                                         << none << true << QString();
    QTest::newRow("three-part version") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":"2.32.1"}})") << none << false << QString();
    QTest::newRow("minVersion a number") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":3.0}})") << none << false << QString();
    QTest::newRow("no data") << 200 << QByteArray(R"({"code":0})") << none << false << QString();
    QTest::newRow("body not JSON") << 200 << QByteArray("minVersion=3.0") << none << false << QString();
    QTest::newRow("JSON array") << 200 << QByteArray(R"([{"code":0,"data":{"minVersion":"3.0"}}])") << none << false << QString();
    QTest::newRow("server error status") << 503 << later << none << false << QString();
    QTest::newRow("not found") << 404 << later << none << false << QString();
    QTest::newRow("connection dropped") << 200 << later << QByteArray(R"([{"dropConnection":true}])") << false << QString();
    QTest::newRow("answer after the wait") << 200 << later << QByteArray(R"([{"delayMs":1500}])") << false << QString();
    QTest::newRow("answer cut short") << 200 << later << QByteArray(R"([{"truncateAfterBytes":20}])") << false << QString();
}

void TestVersionGate::gateStopsOnlyOnAClearAnswer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, faults);
    QFETCH(bool, expired);
    QFETCH(QString, downloadUrl);

    const QString path = QStringLiteral("/api/version");
    QVERIFY(m_service.reset());
    if (!body.isEmpty())
        QVERIFY(m_service.setAnswer(path, status, body));
    QVERIFY(m_service.setFault(path, QJsonDocument::fromJson(faults).array()));

    // A wait of 300 ms stands for the product's 3000 ms.
    const VersionGate::Verdict verdict = VersionGate(m_service.url(path), 300).check();
    QCOMPARE(verdict.expired, expired);
    QCOMPARE(verdict.downloadUrl, downloadUrl);

    // Asked by GET (a dropped connection is tried a second time by the network stack).
    const QJsonArray seen = m_service.requests(path);
    QVERIFY(!seen.isEmpty());
    for (const QJsonValue &request : seen)
        QCOMPARE(request.toObject().value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
}

void TestVersionGate::dialogLooksAsDesigned()
{
    bool inspected = false;
    whenDialogShows(this, [&inspected](QDialog *dialog) {
        const auto finish = qScopeGuard([dialog] { dialog->reject(); });
        QVERIFY(dialog->isModal());
        QVERIFY(!dialog->parentWidget());
        QVERIFY(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(dialog->windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
        QVERIFY(dialog->testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(dialog->minimumSize(), QSize(400, 320));
        QCOMPARE(dialog->maximumSize(), QSize(400, 320));

        auto *card = dialog->findChild<QFrame *>(QStringLiteral("vFrame"));
        QVERIFY(card);
        QCOMPARE(card->geometry(), QRect(0, 0, 400, 320));
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(card->graphicsEffect());
        QVERIFY(shadow);
        QCOMPARE(shadow->blurRadius(), 30.0);
        QCOMPARE(shadow->offset(), QPointF(0, 6));
        QCOMPARE(shadow->color(), QColor(0, 0, 0, 40));
        QCOMPARE(styleColour(card, QPalette::Window), QStringLiteral("#ffffff"));

        auto *icon = card->findChild<QLabel *>(QStringLiteral("vIcon"));
        auto *title = card->findChild<QLabel *>(QStringLiteral("vTitle"));
        auto *message = card->findChild<QLabel *>(QStringLiteral("vMsg"));
        auto *url = card->findChild<QLabel *>(QStringLiteral("vUrl"));
        auto *button = card->findChild<QPushButton *>(QStringLiteral("vBtn"));
        QVERIFY(icon && title && message && url && button);

        QCOMPARE(icon->text(), QString(QChar(0x26A0)));
        QCOMPARE(title->text(), QStringLiteral("版本已过期"));
        QCOMPARE(message->text(), QStringLiteral("新版本已发布，当前版本已停止使用。\n请下载最新版本后继续使用。"));
        QCOMPARE(url->text(), QStringLiteral("https://dl.quillon.example/setup.exe"));
        QCOMPARE(button->text(), QStringLiteral("前往下载"));
        QVERIFY(message->wordWrap());
        QVERIFY(url->wordWrap());
        for (const QLabel *label : {icon, title, message, url})
            QCOMPARE(label->alignment(), Qt::AlignCenter);

        // The card's style sheet reaches every piece by its object name.
        struct Look { const QWidget *widget; int pixels; bool bold; const char *colour; };
        for (const Look &look : {Look{icon, 48, false, "#f56c6c"}, Look{title, 20, true, "#303133"},
                                 Look{message, 14, false, "#909399"}, Look{url, 15, true, "#67c23a"},
                                 Look{button, 15, true, "#ffffff"}}) {
            QCOMPARE(look.widget->font().pixelSize(), look.pixels);
            QCOMPARE(look.widget->font().bold(), look.bold);
            const auto role = look.widget == button ? QPalette::ButtonText : QPalette::WindowText;
            QCOMPARE(styleColour(look.widget, role), QLatin1String(look.colour));
        }
        QCOMPARE(styleColour(button, QPalette::Button), QStringLiteral("#67c23a"));

        QCOMPARE(button->size(), QSize(160, 42));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(button->geometry().center().x(), card->rect().center().x());
        // The column sits in the middle of the card inside its margins (30 above, 24 below).
        const int above = icon->geometry().top() - 30;
        const int below = card->rect().bottom() - 24 - button->geometry().bottom();
        QVERIFY2(above > 0 && qAbs(above - below) <= 1, qPrintable(QStringLiteral("%1 %2").arg(above).arg(below)));

        // Top to bottom with the fixed gaps between the pieces.
        QCOMPARE(title->geometry().top() - icon->geometry().bottom() - 1, 12);
        QCOMPARE(message->geometry().top() - title->geometry().bottom() - 1, 10);
        QCOMPARE(url->geometry().top() - message->geometry().bottom() - 1, 8);
        QCOMPARE(button->geometry().top() - url->geometry().bottom() - 1, 20);
        inspected = true;
    });
    showExpiredDialog(QStringLiteral("https://dl.quillon.example/setup.exe"));
    QVERIFY(inspected);
}

void TestVersionGate::dialogEndsByButtonOrEscape_data()
{
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<bool>("pressButton");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("opened");

    const QString address = QStringLiteral("https://dl.quillon.example/Quillon-2.40.exe");
    QTest::newRow("button opens the download address") << address << true << address << address;
    QTest::newRow("Escape opens nothing") << address << false << address << QString();
    QTest::newRow("no address: web site shown, button opens nothing")
        << QString() << true << ServiceSettings::vendorSite() << QString();
    QTest::newRow("no address, Escape") << QString() << false << ServiceSettings::vendorSite() << QString();
}

void TestVersionGate::dialogEndsByButtonOrEscape()
{
    QFETCH(QString, downloadUrl);
    QFETCH(bool, pressButton);
    QFETCH(QString, shown);
    QFETCH(QString, opened);

    m_catcher.opened.clear();
    QString shownText;
    whenDialogShows(this, [&](QDialog *dialog) {
        shownText = dialog->findChild<QLabel *>(QStringLiteral("vUrl"))->text();
        if (pressButton)
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("vBtn")), Qt::LeftButton);
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
    });
    // Returns only once the dialog has closed.
    showExpiredDialog(downloadUrl);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(shownText, shown);
    if (opened.isEmpty())
        QVERIFY(m_catcher.opened.isEmpty());
    else
        QCOMPARE(m_catcher.opened, QList<QUrl>{QUrl(opened)});
}

QTEST_MAIN(TestVersionGate)
#include "tst_versiongate.moc"
