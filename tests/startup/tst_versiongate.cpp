/*
 * Tests the version gate at three depths: the version and address helpers as plain tables, the
 * gate's verdict against a local service with scripted answers and faults, and the dialog driven
 * through its widgets. The dialog blocks its caller, so a test arms a polling handler first and
 * then makes the blocking call, and the handler inspects and closes the dialog from inside that
 * call. A stopped client means an ended process, so the last test starts this same program again
 * as a child and judges its exit code and output lines. The service and the URL catcher are shared
 * by the test functions and are cleared where they are used.
 */
#include "core/ServiceSettings.h"
#include "startup/VersionGate.h"
#include "tests/support/UrlCatcher.h"
#include "tests/support/VendorService.h"

#include <QApplication>
#include <QDialog>
#include <QGraphicsEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Runs handle on the modal dialog as soon as it shows; the poll dies with its owner.
void whenDialogShows(QObject *owner, std::function<void(QDialog *)> handle)
{
    // Must be armed before the call that opens the dialog, because that call does not return until
    // the dialog has closed.
    auto *poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, owner, [poll, handle] {
        // Null while no modal widget is up, or when it is not a QDialog; the timer then simply
        // tries again 20 ms later.
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before handle runs: a handler may process events itself, and a timer still
        // ticking would enter it a second time for the same dialog.
        poll->stop();
        poll->deleteLater();
        handle(dialog);
    });
    poll->start(20);
}

// The gate ends its process when it stops the client, so a copy of this program
// plays the client: it runs the gate against the address in this variable, answers
// the dialog as the second one says ("button" or "escape") and reports on its output.
const char kGateChildUrl[] = "ORVEX_TEST_GATE_URL";
// Only "button" is compared for; another value, or none, takes the Escape branch.
const char kGateChildAnswer[] = "ORVEX_TEST_GATE_ANSWER";
// The child's exit code when the gate lets the client go on.
constexpr int kGateReturned = 3;

// The text a label shows, whether plain or a link.
QString shownText(const QLabel *label)
{
    // Only explicit rich text is converted. A label holding <a href="x">x</a> as rich text yields
    // "x", so a test compares what the user reads and not the markup.
    if (label->textFormat() != Qt::RichText)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// The parent reads these lines through a pipe, where stdout is buffered in blocks. Flushing each
// line gets it out before the gate ends the process.
void report(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The parent compares the whole output with a fixed list, so each line reported here is part of
// the test's contract, and an extra one fails it.
int runGateChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The child needs its own catcher: the one in the test object lives in the parent process and
    // sees nothing opened here.
    UrlCatcher catcher({QStringLiteral("http"), QStringLiteral("https")});
    QWidget splash;
    splash.show();
    const bool pressButton = qEnvironmentVariable(kGateChildAnswer) == QLatin1String("button");
    // The captured locals are still alive when this runs, since the handler is called from within
    // run() below.
    whenDialogShows(&app, [&](QDialog *dialog) {
        // The splash state is taken before the dialog is answered, so it shows whether the splash
        // had gone by the time the dialog was up.
        report(QStringLiteral("dialog shown, splash %1").arg(splash.isVisible() ? "visible" : "closed"));
        if (pressButton)
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("vBtn")), Qt::LeftButton);
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
        // Reported inside the handler because there is no later chance: once it returns, the
        // closed dialog lets the gate go on to end the process.
        for (const QUrl &url : catcher.urls)
            report(QStringLiteral("opened ") + url.toString());
    });
    VersionGate(QUrl(qEnvironmentVariable(kGateChildUrl))).run(&splash);
    // Reached only when the gate lets the client go on. This line and exit code 3 tell that case
    // apart from a stopped client, for which the parent expects 0 and no such line.
    report(QStringLiteral("gate returned"));
    return kGateReturned;
}

} // namespace

// Each test function takes its rows from the function of the same name ending in _data, and runs
// once per row.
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
    void siteAddressOfTheShownText_data();
    void siteAddressOfTheShownText();
    void dialogTellsTheUserWhatToDo_data();
    void dialogTellsTheUserWhatToDo();
    void dialogEndsByButtonOrEscape_data();
    void dialogEndsByButtonOrEscape();
    void addressFromTheEnvironment_data();
    void addressFromTheEnvironment();
    void expiredVersionEndsTheProcess_data();
    void expiredVersionEndsTheProcess();

private:
    // Collects over the whole run, so a test that counts opened addresses has to clear urls first.
    UrlCatcher m_catcher{{QStringLiteral("http"), QStringLiteral("https")}};
    // One service for all tests; a test that depends on its answers resets it at the start of each
    // row.
    VendorService m_service;
};

void TestVersionGate::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, so none of them runs without a
    // service.
    QVERIFY(m_service.start());
}

void TestVersionGate::cleanupTestCase()
{
    m_service.stop();
}

// The rows place the running version at 2.31: that value itself is not expired, 2.32 is.
void TestVersionGate::expiredOnlyForLaterTwoPartVersions_data()
{
    QTest::addColumn<QString>("minVersion");
    QTest::addColumn<bool>("expired");

    QTest::newRow("this version") << "2.31" << false;
    QTest::newRow("next minor") << "2.32" << true;
    QTest::newRow("next major") << "3.0" << true;
    QTest::newRow("older") << "1.99" << false;
    // As text "100" sorts before "31"; as numbers 100 is greater than 31, so the version is
    // expired.
    QTest::newRow("minor compared as a number") << "2.100" << true;
    QTest::newRow("leading zero") << "2.032" << true;
    QTest::newRow("three parts") << "2.31.1" << false;
    // The form decides before the value: 3.0.0 is later than 2.31, yet it is not two parts and so
    // stops nobody.
    QTest::newRow("three parts, later") << "3.0.0" << false;
    QTest::newRow("one part") << "2" << false;
    QTest::newRow("one part, later") << "3" << false;
    // A missing minor is not read as 0; "3.0" would be expired, "3." is not.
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

// Rows that expect no stop mostly carry a version that would stop the client if the answer were
// accepted, so the result can only come from the defect the row names.
void TestVersionGate::gateStopsOnlyOnAClearAnswer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // empty: the service's own answer
    QTest::addColumn<QByteArray>("faults");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<QString>("downloadUrl");

    // An empty JSON array, meaning no faults for this row.
    const QByteArray none = "[]";
    const QByteArray later = R"({"code":0,"data":{"minVersion":"2.32","downloadUrl":"https://dl.quillon.example/q.exe"}})";
    QTest::newRow("service default 2.0") << 200 << QByteArray() << none << false << QString();
    QTest::newRow("later version") << 200 << later << none << true << "https://dl.quillon.example/q.exe";
    QTest::newRow("same version") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":"2.31"}})") << none << false << QString();
    QTest::newRow("no code counts as success") << 200 << QByteArray(R"({"data":{"minVersion":"3.0"}})") << none << true << QString();
    // The number 1 refuses the answer in the next row, while the text "1" does not: a code that is
    // not a number counts like a missing one.
    QTest::newRow("code as text counts as success")
        << 200 << QByteArray(R"({"code":"1","data":{"minVersion":"3.0"}})") << none << true << QString();
    QTest::newRow("code other than 0") << 200 << QByteArray(R"({"code":1,"data":{"minVersion":"3.0"}})") << none << false << QString();
    QTest::newRow("no download address") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":"2.40","downloadUrl":""}})")
                                         << none << true << QString();
    QTest::newRow("three-part version") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":"2.32.1"}})") << none << false << QString();
    // A JSON number is not taken as a version, even though 3.0 as text would be expired.
    QTest::newRow("minVersion a number") << 200 << QByteArray(R"({"code":0,"data":{"minVersion":3.0}})") << none << false << QString();
    QTest::newRow("no data") << 200 << QByteArray(R"({"code":0})") << none << false << QString();
    QTest::newRow("body not JSON") << 200 << QByteArray("minVersion=3.0") << none << false << QString();
    QTest::newRow("JSON array") << 200 << QByteArray(R"([{"code":0,"data":{"minVersion":"3.0"}}])") << none << false << QString();
    QTest::newRow("server error status") << 503 << later << none << false << QString();
    QTest::newRow("not found") << 404 << later << none << false << QString();
    QTest::newRow("connection dropped") << 200 << later << QByteArray(R"([{"dropConnection":true}])") << false << QString();
    // The delay of 1500 ms is five times the 300 ms the test lets the gate wait, which leaves room
    // for a slow machine.
    QTest::newRow("answer after the wait") << 200 << later << QByteArray(R"([{"delayMs":1500}])") << false << QString();
    // The first 20 bytes are {"code":0,"data":{"m, which is no longer valid JSON.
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
    // Rows share the service, so an answer or fault left by the row before must be gone before
    // this row's are set.
    QVERIFY(m_service.reset());
    if (!body.isEmpty())
        QVERIFY(m_service.setAnswer(path, status, body));
    QVERIFY(m_service.setFault(path, QJsonDocument::fromJson(faults).array()));

    // A wait of 300 ms stands for the product's 3000 ms.
    const VersionGate::Verdict verdict = VersionGate(m_service.url(path), 300).check();
    QCOMPARE(verdict.expired, expired);
    // Compared for the other verdicts too: the 503 row's body holds an address, but a gate that
    // does not stop the client must hand out none.
    QCOMPARE(verdict.downloadUrl, downloadUrl);

    // Asked by GET (a dropped connection is tried a second time by the network stack).
    const QJsonArray seen = m_service.requests(path);
    // Without this, a gate that never asked would pass each row that expects no stop.
    QVERIFY(!seen.isEmpty());
    for (const QJsonValue &request : seen)
        QCOMPARE(request.toObject().value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
}

void TestVersionGate::siteAddressOfTheShownText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QUrl>("address");
    QTest::newRow("web address") << "https://www.quillon.example/download" << QUrl("https://www.quillon.example/download");
    QTest::newRow("plain http") << "http://quillon.example" << QUrl("http://quillon.example");
    // A bare host name is completed with https; an address that already says http keeps it, as in
    // the row above.
    QTest::newRow("host name") << "www.quillon.example" << QUrl("https://www.quillon.example");
    QTest::newRow("host name between spaces") << "  www.quillon.example " << QUrl("https://www.quillon.example");
    // Text that is no address gives an empty QUrl, so the caller can tell that there is nothing to
    // open.
    QTest::newRow("words") << "请联系管理员获取新版本" << QUrl();
    QTest::newRow("host name in a sentence") << "访问 www.quillon.example" << QUrl();
    QTest::newRow("other scheme") << "ftp://quillon.example/" << QUrl();
    QTest::newRow("no host") << "https://" << QUrl();
    QTest::newRow("empty") << "" << QUrl();
}

void TestVersionGate::siteAddressOfTheShownText()
{
    QFETCH(QString, text);
    QFETCH(QUrl, address);
    QCOMPARE(siteAddress(text), address);
}

void TestVersionGate::dialogTellsTheUserWhatToDo_data()
{
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<QString>("shown");

    const QString address = QStringLiteral("https://dl.quillon.example/setup.exe");
    QTest::newRow("download address") << address << address;
    // The expected text is read from the settings, so a changed site needs no change here.
    QTest::newRow("no address: the web site") << QString() << ServiceSettings::vendorSite();
    // Wraps over as many lines as it needs: the card grows with its text.
    const QString longAddress = QStringLiteral("https://dl.quillon.example/releases/stable/windows/x64/2.40.1187/"
                                               "Quillon-Setup-2.40.1187-x64-full-offline.exe?channel=stable&lang=zh-CN"
                                               "&source=expired-notice&build=2.40.1187.20270105");
    QTest::newRow("long address") << longAddress << longAddress;
}

void TestVersionGate::dialogTellsTheUserWhatToDo()
{
    QFETCH(QString, downloadUrl);
    QFETCH(QString, shown);

    // A failing QVERIFY in the handler leaves only the handler, not the test function. This flag
    // stays false then, and the check after the dialog fails as well.
    bool inspected = false;
    whenDialogShows(this, [&](QDialog *dialog) {
        // Closes the dialog on every way out of the handler, including a failed check. Otherwise
        // showExpiredDialog would never return and the test would hang.
        const auto finish = qScopeGuard([dialog] { dialog->reject(); });
        // A window of its own that blocks the rest, with no title bar to close it by.
        QVERIFY(dialog->isModal());
        QVERIFY(!dialog->parentWidget());
        QVERIFY(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
        // Task bars name it by the product, not by the program's internal name.
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Quillon"));

        QStringList texts;
        for (const QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->isVisible())
                texts << shownText(label);
        }
        // The address can be selected (and so copied).
        const QLabel *address = dialog->findChild<QLabel *>(QStringLiteral("vUrl"));
        QVERIFY(address->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QVERIFY2(texts.contains(QStringLiteral("版本已过期")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("新版本已发布，当前版本已停止使用。\n请下载最新版本后继续使用。")));
        QVERIFY(texts.contains(shown));

        const QList<QPushButton *> buttons = dialog->findChildren<QPushButton *>();
        // Exactly one button: a second one, such as a way to carry on, would be a way round the
        // stop.
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first()->text(), QStringLiteral("前往下载"));
        QVERIFY(buttons.first()->isVisible() && buttons.first()->isEnabled());

        // Every piece and every text is whole inside the dialog.
        for (const QWidget *piece : dialog->findChildren<QWidget *>()) {
            if (!piece->isVisible() || piece->parentWidget() == nullptr)
                continue;
            // A widget's own position is relative to its direct parent; mapTo adds up the parents
            // in between, so nested pieces are measured in the dialog's coordinates.
            const QRect inDialog(piece->mapTo(dialog, QPoint(0, 0)), piece->size());
            QVERIFY2(dialog->rect().contains(inDialog), qPrintable(piece->objectName()));
        }
        // A label can lie inside the dialog and still cut its last lines. For wrapped text,
        // heightForWidth gives the height needed at the present width, and the label must have at
        // least that.
        for (const QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->isVisible() && label->hasHeightForWidth())
                QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
        }
        // The card's shadow falls inside the dialog's own window, not cut at its edge.
        const QWidget *card = dialog->findChild<QWidget *>(QStringLiteral("vFrame"));
        QVERIFY(card);
        if (const QGraphicsEffect *shadow = card->graphicsEffect()) {
            // The effect's rectangle is in the card's coordinates, and moving it by the card's
            // position gives dialog coordinates as long as the card is a direct child. A card at
            // 30,30 with a shadow reaching 40 outwards would start at -10,-10 and fail.
            const QRectF cast = shadow->boundingRectFor(QRectF(card->rect())).translated(card->pos());
            QVERIFY2(QRectF(dialog->rect()).contains(cast), qPrintable(QStringLiteral("%1,%2 %3x%4")
                         .arg(cast.x()).arg(cast.y()).arg(cast.width()).arg(cast.height())));
        }
        inspected = true;
    });
    showExpiredDialog(downloadUrl);
    QVERIFY(inspected);
}

void TestVersionGate::dialogEndsByButtonOrEscape_data()
{
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<bool>("pressButton");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("opened");

    const QString address = QStringLiteral("https://dl.quillon.example/Quillon-2.40.exe");
    const QString site = ServiceSettings::vendorSite();
    // Added last, so its value is the last in each row; columns must all exist before the first
    // row.
    QTest::addColumn<bool>("clickAddress");
    QTest::newRow("button opens the download address") << address << true << address << address << false;
    QTest::newRow("Escape opens nothing") << address << false << address << QString() << false;
    // Without a download address the button still leads somewhere: the site, when its text is an address.
    QTest::newRow("no address: button opens the web site")
        << QString() << true << site << siteAddress(site).toString() << false;
    QTest::newRow("no address, Escape") << QString() << false << site << QString() << false;
    // Closed by Escape, so the one address opened can only come from the click on the link.
    QTest::newRow("the shown address is a link") << address << false << address << address << true;
    QTest::newRow("the shown site is a link") << QString() << false << site << siteAddress(site).toString() << true;
}

void TestVersionGate::dialogEndsByButtonOrEscape()
{
    QFETCH(QString, downloadUrl);
    QFETCH(bool, pressButton);
    QFETCH(QString, shown);
    QFETCH(QString, opened);
    QFETCH(bool, clickAddress);

    m_catcher.urls.clear();
    QString shownAddress;
    // Starts true so that rows without a click on the address pass the check below.
    bool openWhileShown = true;
    whenDialogShows(this, [&](QDialog *dialog) {
        auto *label = dialog->findChild<QLabel *>(QStringLiteral("vUrl"));
        shownAddress = shownText(label);
        if (clickAddress) {
            // The centred text sits in the label's middle; the dialog stays.
            QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
            // Lets a close that was only queued by the click take effect before visibility is
            // read.
            QCoreApplication::processEvents();
            openWhileShown = dialog->isVisible();
        }
        if (pressButton)
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("vBtn")), Qt::LeftButton);
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
    });
    // Returns only once the dialog has closed.
    showExpiredDialog(downloadUrl);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(shownAddress, shown);
    QVERIFY(openWhileShown);
    // The whole list is compared, so an address opened twice fails just like a wrong one.
    if (opened.isEmpty())
        QVERIFY(m_catcher.urls.isEmpty());
    else
        QCOMPARE(m_catcher.urls, QList<QUrl>{QUrl(opened)});
}

void TestVersionGate::addressFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    const QString compiledIn = ServiceSettings::versionUrl();
    QTest::newRow("not set") << QByteArray() << compiledIn;
    QTest::newRow("an address") << QByteArray("http://127.0.0.1:9/api/version") << QStringLiteral("http://127.0.0.1:9/api/version");
    QTest::newRow("trimmed") << QByteArray("  https://v.example/api/version\n") << QStringLiteral("https://v.example/api/version");
}

void TestVersionGate::addressFromTheEnvironment()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    const QByteArray saved = qgetenv("VELMORA_VERSION_URL");
    // Runs on a failed comparison too, so later tests and the child process see the environment as
    // it was.
    const auto restore = qScopeGuard([saved] {
        if (saved.isEmpty())
            qunsetenv("VELMORA_VERSION_URL");
        else
            qputenv("VELMORA_VERSION_URL", saved);
    });
    // An empty value in the table stands for a variable that is not set, not for one set to
    // nothing.
    if (value.isEmpty())
        qunsetenv("VELMORA_VERSION_URL");
    else
        qputenv("VELMORA_VERSION_URL", value);
    QCOMPARE(VersionGate::defaultUrl().toString(), expected);
}

void TestVersionGate::expiredVersionEndsTheProcess_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: the service's own (2.0)
    QTest::addColumn<QString>("press");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("output");

    const QByteArray later = R"({"code":0,"data":{"minVersion":"2.32","downloadUrl":"https://dl.quillon.example/q.exe"}})";
    // The output must end with the dialog line: "gate returned" after it would mean that the
    // client went on after Escape.
    QTest::newRow("expired, Escape") << later << "escape" << 0 << QStringList{"dialog shown, splash closed"};
    QTest::newRow("expired, button")
        << later << "button" << 0
        << QStringList{"dialog shown, splash closed", "opened https://dl.quillon.example/q.exe"};
    // No dialog line is expected, so the Escape in this row is never used.
    QTest::newRow("not expired: the client goes on") << QByteArray() << "escape" << kGateReturned
                                                     << QStringList{"gate returned"};
}

void TestVersionGate::expiredVersionEndsTheProcess()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, press);
    QFETCH(int, exitCode);
    QFETCH(QStringList, output);

    const QString path = QStringLiteral("/api/version");
    QVERIFY(m_service.reset());
    if (!answer.isEmpty())
        QVERIFY(m_service.setAnswer(path, 200, answer));

    QProcess child;
    // Starts from the full environment, since the child is a GUI program and needs the same
    // library and platform settings as this one. The two variables are set for the child alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kGateChildUrl), m_service.url(path).toString());
    environment.insert(QLatin1String(kGateChildAnswer), press);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    // Blocks without running this thread's event loop, so the service has to answer the child
    // without help from it.
    QVERIFY(child.waitForFinished(60000));
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == exitCode, qPrintable(QStringLiteral("exit code %1: %2").arg(child.exitCode()).arg(errors)));
    // On Windows, stdout in text mode ends lines with \r\n, hence the removal; skipping empty
    // parts drops the piece after the last newline.
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).remove(QLatin1Char('\r')).split(QLatin1Char('\n'), Qt::SkipEmptyParts), output);
}

int main(int argc, char **argv)
{
    // Decided before any test object exists: the child must neither start a service nor run the
    // tests, which would start further children.
    if (qEnvironmentVariableIsSet(kGateChildUrl))
        return runGateChild(argc, argv);
    QApplication app(argc, argv);
    TestVersionGate test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_versiongate.moc"
