// Proxy sign-in on a real proxy: Debian's tinyproxy, with Basic authentication, in a
// network namespace of this test's own where the vendor service is reachable only
// through it. Qt and the engine send loopback addresses direct, so the service listens
// on an address of the proxy's namespace that this one has no route to.

#include "bridge/LogUploader.h"
#include "core/ProxyCredentials.h"
#include "startup/VersionGate.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/web/WebTestKit.h"
#include "web/ErrorOverlay.h"
#include "web/ProxyLoginDialog.h"
#include "web/WebShellPage.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QAuthenticator>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineLoadingInfo>

#include <sched.h>
#include <unistd.h>

namespace {

// The /30 used in isolate() leaves exactly two usable addresses, this one and the proxy's. The
// service's address lies outside that range, so no route leads to it from here.
const QString kHere = QStringLiteral("10.213.0.1");
const QString kProxyHost = QStringLiteral("10.213.0.2");
const QString kServiceHost = QStringLiteral("10.214.0.1");
// Two proxies reach the same service. The one without a login lets the tests read the service's
// records without touching the sign-in under test.
const int kPlainPort = 8888;
const int kLoginPort = 8889;
const QString kUser = QStringLiteral("orvex");
// folderHolds() searches files for these passwords, so they must be texts that nothing else would
// write.
const QString kPassword = QStringLiteral("Pw-7qT3zX9-secret");
const QString kWrongPassword = QStringLiteral("Wrong-4kLm8-guess");

QString g_peer;          // the proxy's namespace, empty when none could be made
QString g_whyNotIsolated;

// Waits for the command to end. A program that cannot be started or that crashes gives a negative
// code, so it counts as a failure like any exit code other than 0.
bool run(const QStringList &command)
{
    return QProcess::execute(command.first(), command.mid(1)) == 0;
}

// Before anything starts a thread: this process moves into a network namespace of its
// own, joined by a veth pair to a second one that holds the proxies and the service.
void isolate()
{
    if (geteuid() != 0) {
        g_whyNotIsolated = QStringLiteral("network namespaces need root");
        return;
    }
    // unshare() moves only the calling thread; threads and child processes started later inherit
    // the new namespace. A thread that already existed would stay in the old network.
    if (unshare(CLONE_NEWNET) != 0) {
        g_whyNotIsolated = QStringLiteral("no network namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    // Namespaces a crashed run left behind (named after its process) go first.
    for (const QFileInfo &stale : QDir(QStringLiteral("/run/netns")).entryInfoList({QStringLiteral("orvexproxy*")})) {
        // "orvexproxy" has 10 characters, so orvexproxy4711 yields the process number 4711. A
        // namespace whose process still has its /proc entry belongs to a running test and is left
        // alone.
        const QString pid = stale.fileName().mid(10);
        if (!QFileInfo::exists(QStringLiteral("/proc/") + pid))
            run({"ip", "netns", "del", stale.fileName()});
    }
    const QString peer = QStringLiteral("orvexproxy%1").arg(getpid());
    // The order matters: the second namespace must exist before one end of the veth pair can be
    // created in it, and each end must exist before it gets an address. Loopback starts out down
    // in a new namespace, so it is brought up on both sides; the service's address is added to the
    // peer's.
    const QList<QStringList> steps{
        {"ip", "link", "set", "lo", "up"},
        {"ip", "netns", "add", peer},
        {"ip", "link", "add", "orvexA", "type", "veth", "peer", "name", "orvexB", "netns", peer},
        {"ip", "addr", "add", kHere + "/30", "dev", "orvexA"},
        {"ip", "link", "set", "orvexA", "up"},
        {"ip", "-n", peer, "link", "set", "lo", "up"},
        {"ip", "-n", peer, "addr", "add", kProxyHost + "/30", "dev", "orvexB"},
        {"ip", "-n", peer, "link", "set", "orvexB", "up"},
        {"ip", "-n", peer, "addr", "add", kServiceHost + "/32", "dev", "lo"},
    };
    for (const QStringList &step : steps) {
        if (!run(step)) {
            g_whyNotIsolated = QStringLiteral("could not set up the namespaces: %1").arg(step.join(' '));
            run({"ip", "netns", "del", peer});
            return;
        }
        if (step.at(1) == QLatin1String("netns"))
            g_peer = peer;
    }
}

// A program in the proxy's namespace, ended with the test.
class PeerProcess
{
public:
    // Returns true once readyText has appeared in the output, with the program left running. A
    // program that ends without printing it gives false.
    bool start(const QStringList &command, const QByteArray &readyText, QByteArray *firstLine = nullptr)
    {
        // With both streams merged, the ready text is found whether the program writes it to
        // standard output or to standard error.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("ip"), QStringList{"netns", "exec", g_peer} + command);
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray seen;
        // At most 200 rounds of up to 100 ms, about 20 seconds for a silent program. Output is
        // gathered across rounds, so a ready text that arrives in pieces is still recognised.
        for (int i = 0; i < 200 && !seen.contains(readyText); ++i) {
            // Leaves early only when nothing came and the program is gone; output that arrives
            // along with the exit is still read.
            if (!m_process.waitForReadyRead(100) && m_process.state() != QProcess::Running)
                break;
            seen += m_process.readAll();
        }
        if (firstLine)
            *firstLine = seen.left(seen.indexOf('\n'));
        return seen.contains(readyText);
    }
    ~PeerProcess()
    {
        // ip netns exec replaces itself with the command it was given, so the kill reaches the
        // program itself and not a wrapper around it.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
};

// Every login dialog shown, in order.
class DialogWatch : public QObject
{
public:
    // A filter on the application object sees the events of every widget, so dialogs are noticed
    // whoever creates them. It needs an existing QApplication, and must be installed before the
    // step whose dialogs are to be counted.
    DialogWatch() { qApp->installEventFilter(this); }
    // An entry turns null when its dialog is deleted but keeps its place, so the size still tells
    // how many dialogs have been shown.
    QList<QPointer<ProxyLoginDialog>> shown;

    // count is 1-based: waitForNext(2) returns the second dialog shown. It waits up to 400 times
    // 50 ms, about 20 seconds, with the event loop running. Null means that too few dialogs came
    // or that the wanted one is already deleted.
    ProxyLoginDialog *waitForNext(int count)
    {
        for (int i = 0; i < 400 && shown.size() < count; ++i)
            QTest::qWait(50);
        return shown.size() >= count ? shown.at(count - 1).data() : nullptr;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A dialog that is hidden and shown again counts once. The event is never consumed, so the
        // dialog behaves as it would without the watch.
        if (event->type() == QEvent::Show) {
            if (auto *dialog = qobject_cast<ProxyLoginDialog *>(watched); dialog && !shown.contains(dialog))
                shown.append(dialog);
        }
        return false;
    }
};

// Finds the widgets by object name, so these names have to match the ones the dialog sets;
// findChild() returns null for a name it does not know.
void answer(ProxyLoginDialog *dialog, const QString &password, bool accept)
{
    dialog->findChild<QLineEdit *>(QStringLiteral("proxyUser"))->setText(kUser);
    dialog->findChild<QLineEdit *>(QStringLiteral("proxyPassword"))->setText(password);
    dialog->findChild<QPushButton *>(accept ? QStringLiteral("proxyOk") : QStringLiteral("proxyCancel"))->click();
}

// Searches for the exact bytes given, so an encoded form of a secret needs a call of its own. The
// first file that holds them is named in the test output.
bool folderHolds(const QString &folder, const QByteArray &text)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text)) {
            qWarning("%s holds it", qPrintable(file.fileName()));
            return true;
        }
    }
    return false;
}

} // namespace

class TestProxyLogin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serviceOnlyThroughTheProxy();
    void signInSharedByPageAndNativeRequests();
    void wrongPasswordAskedAgainThenCancelled();

private:
    // The service's recorded requests to path, read through the proxy without a login.
    int requestsTo(const QString &path);
    QString serviceUrl(const QString &path) const { return m_serviceBase + path; }

    // Declared before the processes, so it is destroyed after them and the proxies' configuration
    // files outlast the proxies.
    QTemporaryDir m_configs;
    std::unique_ptr<PeerProcess> m_service;
    std::unique_ptr<PeerProcess> m_plainProxy;
    std::unique_ptr<PeerProcess> m_loginProxy;
    QString m_serviceBase;
};

void TestProxyLogin::initTestCase()
{
    // Skipping in initTestCase() skips every test in the class.
    if (g_peer.isEmpty())
        QSKIP(qPrintable(g_whyNotIsolated));
    // With folders given, findExecutable() looks only there and not in PATH.
    if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy"), {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")}).isEmpty())
        QSKIP("no tinyproxy (Debian package tinyproxy)");
    setOrvexAppNames();

    // Returns the path of the written file, or an empty string if it could not be opened. The file
    // is closed on return, so the proxy started with that path reads the complete text.
    auto writeConfig = [this](int port, bool login) {
        const QString path = m_configs.filePath(QStringLiteral("proxy%1.conf").arg(port));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        QByteArray text = "Port " + QByteArray::number(port) + "\nListen " + kProxyHost.toLatin1() +
                          "\nTimeout 60\nAllow " + kHere.toLatin1() + "\nMaxClients 64\nLogLevel Info\n";
        if (login)
            text += "BasicAuth " + kUser.toLatin1() + " " + kPassword.toLatin1() + "\n";
        file.write(text);
        return path;
    };
    m_plainProxy = std::make_unique<PeerProcess>();
    // -d keeps tinyproxy in the foreground, so PeerProcess holds the proxy itself and can read its
    // output.
    QVERIFY(m_plainProxy->start({"tinyproxy", "-d", "-c", writeConfig(kPlainPort, false)}, "listening"));
    m_loginProxy = std::make_unique<PeerProcess>();
    QVERIFY(m_loginProxy->start({"tinyproxy", "-d", "-c", writeConfig(kLoginPort, true)}, "listening"));

    m_service = std::make_unique<PeerProcess>();
    QByteArray line;
    // Port 0 lets the system pick a free port; the service's first output line then tells which
    // one it got.
    QVERIFY(m_service->start({"python3", sourceTreePath(QStringLiteral("tools/vendor_service/vendor_service.py")),
                              "--host", kServiceHost, "--port", "0", "--root",
                              sourceTreePath(QStringLiteral("tests/web/site")), "--stop-on-stdin-eof"},
                             "LISTENING ", &line));
    // "LISTENING " has 10 characters, and what follows it is the base address. trimmed() removes a
    // line end, which would spoil every address built from it.
    m_serviceBase = QString::fromUtf8(line.mid(line.indexOf("LISTENING ") + 10)).trimmed();
    QVERIFY2(m_serviceBase.startsWith(QStringLiteral("http://") + kServiceHost), qPrintable(m_serviceBase));
}

void TestProxyLogin::cleanupTestCase()
{
    // Each reset ends its program through ~PeerProcess(), before main() deletes the namespace they
    // run in. After a skipped start the pointers are null and nothing happens.
    m_service.reset();
    m_plainProxy.reset();
    m_loginProxy.reset();
}

// Returns -1 if no answer comes within 10 seconds. The tests read the number before and after a
// step and compare the difference, since the service runs through all of them.
int TestProxyLogin::requestsTo(const QString &path)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, kProxyHost, kPlainPort));
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(serviceUrl(QStringLiteral("/__control/requests?path=") + path))));
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!done.wait(10000))
        return -1;
    reply->deleteLater();
    return int(QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("requests")).toArray().size());
}

void TestProxyLogin::serviceOnlyThroughTheProxy()
{
    auto fetch = [this](const QNetworkProxy &proxy) {
        QNetworkAccessManager manager;
        manager.setProxy(proxy);
        QNetworkRequest request(QUrl(serviceUrl(QStringLiteral("/api/version"))));
        // Shorter than the 10 seconds waited below, so a request that gets no answer ends with an
        // error of its own before the wait gives up.
        request.setTransferTimeout(5000);
        QNetworkReply *reply = manager.get(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait(10000);
        reply->deleteLater();
        return reply->error();
    };
    // Establishes what the other tests build on: no way to the service directly, a way through the
    // open proxy, and a refusal by the login proxy when no credentials are given.
    QVERIFY(fetch(QNetworkProxy(QNetworkProxy::NoProxy)) != QNetworkReply::NoError);
    QCOMPARE(fetch(QNetworkProxy(QNetworkProxy::HttpProxy, kProxyHost, kPlainPort)), QNetworkReply::NoError);
    QCOMPARE(fetch(QNetworkProxy(QNetworkProxy::HttpProxy, kProxyHost, kLoginPort)),
             QNetworkReply::ProxyAuthenticationRequiredError);
}

void TestProxyLogin::signInSharedByPageAndNativeRequests()
{
    TestHome home;
    QVERIFY(home.isValid());
    home.makeAppDataFolder();
    ProxyCredentials &proxies = ProxyCredentials::session();
    const QString proxyName = ProxyCredentials::proxyName(kProxyHost, kLoginPort);
    qputenv("VELMORA_LOG_URL", serviceUrl(QStringLiteral("/api/client-log")).toUtf8());
    DialogWatch dialogs;
    // Taken before the gate runs, so the checks below can tell whether its request got as far as
    // the service.
    const int versionsBefore = requestsTo(QStringLiteral("/api/version"));
    const int logsBefore = requestsTo(QStringLiteral("/api/client-log"));

    // The gate runs before the window: it fails at once, like a network fault, and the
    // proxy waits for its prompt.
    const VersionGate gate(QUrl(serviceUrl(QStringLiteral("/api/version"))), 8000);
    QElapsedTimer gateTime;
    gateTime.start();
    QCOMPARE(gate.check().expired, false);
    // The gate's own limit is 8000 ms, so one that sat waiting for a sign-in would exceed 6000. A
    // failed request counts as "not expired", and the client may go on.
    QVERIFY2(gateTime.elapsed() < 6000, "the gate waited for an answer no one could give");
    QCOMPARE(proxies.waiting(), QStringList{proxyName});
    QCOMPARE(requestsTo(QStringLiteral("/api/version")), versionsBefore);
    QVERIFY(dialogs.shown.isEmpty());

    std::unique_ptr<WebShellWindow> window(WebTestKit::openWindow(serviceUrl(QStringLiteral("/client/"))));
    QVERIFY(window);
    QSignalSpy ready(window.get(), &WebShellWindow::pageReady);
    QSignalSpy failed(window.get(), &WebShellWindow::pageFailed);

    // This prompt comes with the window's page load; the gate on its own showed none.
    ProxyLoginDialog *prompt = dialogs.waitForNext(1);
    QVERIFY(prompt);
    QCOMPARE(prompt->findChild<QLabel *>(QStringLiteral("proxyName"))->text(), proxyName);
    QVERIFY(!prompt->findChild<QLabel *>(QStringLiteral("proxyWrong"))->isVisible());
    answer(prompt, kPassword, true);
    QVERIFY(ready.wait(20000));
    QVERIFY(!window->overlay()->isVisible());

    // The native requests pass with what the user gave, asking nothing.
    QCOMPARE(gate.check().expired, false);
    // Exactly one more than at the start: this check reached the service, which the first one did
    // not.
    QCOMPARE(requestsTo(QStringLiteral("/api/version")), versionsBefore + 1);
    LogUploader uploader(LogUploader::Timings{});
    uploader.upload(QStringLiteral("proxy"), QStringLiteral("token-1"), QStringLiteral("00-11-22-33-44-55"),
                    window.get());
    QTRY_COMPARE_WITH_TIMEOUT(uploader.uploadsInFlight(), 0, 15000);
    QCOMPARE(requestsTo(QStringLiteral("/api/client-log")), logsBefore + 1);
    QSignalSpy loaded(window->page(), &QWebEnginePage::loadFinished);
    window->loadWebUi();
    QVERIFY(loaded.wait(20000));
    QCOMPARE(loaded.first().first().toBool(), true);
    // Covers the whole test: the sign-in, the second gate check, the upload and the reload
    // together needed one dialog.
    QCOMPARE(dialogs.shown.size(), 1);

    // Nothing of it on disk: neither the home (the engine's profile, the product's
    // folders) nor the temporary folder.
    window.reset();
    // The search must follow the last writes, so the window is closed first and the folder given
    // time to settle. Searching earlier could miss a file not yet written.
    WebTestKit::waitForQuietFolder(home.path());
    // Basic authentication sends the base64 form of "user:password". "orvex:" is 6 bytes, which
    // base64 turns into exactly 8 characters, so the encoded password appears unchanged after
    // them. A user name whose length broke this multiple of 3 would make the second search miss
    // such a header.
    for (const QByteArray &secret : {kPassword.toUtf8(), kPassword.toUtf8().toBase64()}) {
        QVERIFY(!folderHolds(home.path(), secret));
        QVERIFY(!folderHolds(QDir::tempPath(), secret));
    }
    qunsetenv("VELMORA_LOG_URL");
}

// Each ends with the engine holding what it was given for the proxy: ctest runs this one
// in a process of its own.
void TestProxyLogin::wrongPasswordAskedAgainThenCancelled()
{
    // The first argument is the program itself, so a plain run has size 1 and skips this test,
    // while one that names the test function has at least 2.
    if (QCoreApplication::arguments().size() < 2)
        QSKIP("runs alone (tst_proxylogin_wrong)");
    TestHome home;
    QVERIFY(home.isValid());
    home.makeAppDataFolder();
    DialogWatch dialogs;
    // As the client starts: the gate meets the proxy first.
    QCOMPARE(VersionGate(QUrl(serviceUrl(QStringLiteral("/api/version"))), 8000).check().expired, false);
    std::unique_ptr<WebShellWindow> window(WebTestKit::openWindow(serviceUrl(QStringLiteral("/client/"))));
    QVERIFY(window);
    QSignalSpy ready(window.get(), &WebShellWindow::pageReady);
    QSignalSpy failed(window.get(), &WebShellWindow::pageFailed);

    ProxyLoginDialog *first = dialogs.waitForNext(1);
    QVERIFY(first);
    QCOMPARE(first->findChild<QLabel *>(QStringLiteral("proxyName"))->text(),
             ProxyCredentials::proxyName(kProxyHost, kLoginPort));
    QVERIFY(!first->findChild<QLabel *>(QStringLiteral("proxyWrong"))->isVisible());
    answer(first, kWrongPassword, true);
    // The watch counts each dialog object once, so this requires a new dialog and not the first
    // one shown again.
    ProxyLoginDialog *second = dialogs.waitForNext(2);
    QVERIFY(second);
    QVERIFY(second->findChild<QLabel *>(QStringLiteral("proxyWrong"))->isVisible());
    // A wrong password settles nothing yet: the page is neither ready nor failed while the second
    // prompt is open.
    QCOMPARE(ready.size(), 0);
    QCOMPARE(failed.size(), 0);

    // Cancelled: the failure screen says the proxy refused, and no dialog blames the network.
    answer(second, QString(), false);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 15000);
    QVERIFY(window->overlay()->isVisible());
    QVERIFY2(window->overlay()->message().contains(QStringLiteral("代理服务器拒绝")),
             qPrintable(window->overlay()->message()));
    // Leaves time for a message box that would come up after the failure; the loop below then
    // accepts hidden ones and rejects visible ones.
    QTest::qWait(2500);
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!qobject_cast<QMessageBox *>(widget) || !widget->isVisible(), "a network dialog came up");
    // Cancelling is final: no third prompt has followed during the wait.
    QCOMPARE(dialogs.shown.size(), 2);
    QCOMPARE(ready.size(), 0);

    window.reset();
    WebTestKit::waitForQuietFolder(home.path());
    QVERIFY(!folderHolds(home.path(), kWrongPassword.toUtf8()));
    QVERIFY(!folderHolds(QDir::tempPath(), kWrongPassword.toUtf8()));
}

// Written out instead of using QTEST_MAIN, because the namespace and the proxy variables must be
// in place before QApplication exists.
int main(int argc, char **argv)
{
    isolate();
    // The page and the native requests both take the proxy from the environment.
    qputenv("http_proxy", QStringLiteral("http://%1:%2").arg(kProxyHost).arg(kLoginPort).toUtf8());
    // An exemption inherited from the caller's environment could send requests past the proxy.
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    int result = 0;
    {
        // The inner block destroys the test and the application before the namespace they use is
        // deleted.
        QApplication app(argc, argv);
        TestProxyLogin test;
        result = QTest::qExec(&test, argc, argv);
    }
    // Deleting the namespace also removes its end of the veth pair, and the other end goes with
    // it.
    if (!g_peer.isEmpty())
        run({"ip", "netns", "del", g_peer});
    return result;
}

#include "tst_proxylogin.moc"
