/*
 * Builds a temporary home, a window, its bridge and a client in that order, then drives layout
 * jobs through the client: begin yields an id, append sends the bytes as Base64, start sets the
 * job going. launch chains these three and run adds the wait. Window and bridge are held by
 * QPointer, so both read as null once the window has been closed.
 */
#include "tests/layout/LayoutSession.h"

#include "bridge/ShellBridge.h"
#include "layout/LayoutJobs.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/TestHome.h"
#include "web/BridgeWindow.h"

#include <QTest>

LayoutSession::LayoutSession(const LayoutTimings &timings)
    : m_home(std::make_unique<TestHome>())
{
    // The home has to stand before the bridge is made, so that the bridge starts out in it.
    m_home->makeAppDataFolder();
    m_window = new QWidget();
    BridgeTimings bridgeTimings;
    bridgeTimings.layout = timings;
    m_bridge = new ShellBridge(m_window, bridgeTimings);
    attachBridgeWindow(m_bridge, m_window);
    m_client = makeLayoutClient(m_bridge);
}

LayoutSession::~LayoutSession()
{
    m_client.reset(); // the page goes before the object it shows
    // Null after closeWindow(), and deleting null does nothing.
    delete m_window;
    m_home.reset();
}

bool LayoutSession::open(std::unique_ptr<LayoutSession> &session, const LayoutTimings &timings)
{
    // One home at a time: a home puts back the variables it found when it ends.
    session.reset();
    LayoutTestSupport::useFakePowerShell();
    // Without the reset above, the new session would be fully built before the assignment ended
    // the old one, and two homes would overlap.
    session = std::make_unique<LayoutSession>(timings);
    return session->isReady();
}

bool LayoutSession::isReady() const
{
    return m_home->isValid() && m_bridge && m_client->isReady();
}

LayoutJobs *LayoutSession::jobs() const
{
    return m_bridge ? m_bridge->layoutJobs() : nullptr;
}

QString LayoutSession::begin(const QString &fileName)
{
    return m_client->call(QStringLiteral("prepBegin"), {fileName}).toString();
}

bool LayoutSession::append(const QString &jobId, const QByteArray &bytes)
{
    return m_client->call(QStringLiteral("prepAppend"), {jobId, QString::fromLatin1(bytes.toBase64())}).toBool();
}

bool LayoutSession::start(const QString &jobId)
{
    return m_client->call(QStringLiteral("prepStart"), {jobId}).toBool();
}

QString LayoutSession::launch(const QString &fileName, const QByteArray &content)
{
    const QString id = begin(fileName);
    // Stops at the first step that fails; an id already handed out is then not returned, and the
    // job is not cancelled here.
    if (id.isEmpty() || !append(id, content) || !start(id))
        return {};
    return id;
}

QString LayoutSession::run(const QString &fileName, const QByteArray &content)
{
    const QString id = launch(fileName, content);
    // An id coming back means prepFinished arrived, whether with ok true or false; a timeout gives
    // an empty string.
    if (id.isEmpty() || !m_client->waitFinished(id))
        return {};
    return id;
}

QString LayoutSession::jobDir(const QString &jobId)
{
    return LayoutJobs::prepRoot() + QLatin1Char('/') + jobId;
}

qint64 LayoutSession::scriptPid(const QString &jobId)
{
    // Text that is not a number converts to 0, which processAlive() counts as not running.
    return readFile(jobDir(jobId) + QStringLiteral("/pid")).toLongLong();
}

void LayoutSession::closeWindow()
{
    delete m_window;
}
