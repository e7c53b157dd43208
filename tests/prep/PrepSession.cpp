/*
 * Sets up a temporary home, a window, the bridge and a client, and offers the preparation calls as
 * typed functions. A job goes through begin, append and start in that order, tied together by the
 * id that begin returns; launch does these three and run also waits for the finish. An empty id
 * means that some step failed.
 */
#include "PrepSession.h"

#include "PrepJobs.h"
#include "PrepTestSupport.h"
#include "ShellBridge.h"
#include "TestHome.h"

#include <QTest>

PrepSession::PrepSession()
    : m_home(std::make_unique<TestHome>())
{
    // The home and its folder come first, so the bridge is already created inside the test's
    // surroundings.
    m_home->makeAppDataFolder();
    m_window = new QWidget();
    m_bridge = new ShellBridge(m_window);
    m_bridge->setWindow(m_window);
    m_client = makePrepClient(m_bridge);
}

PrepSession::~PrepSession()
{
    m_client.reset(); // the page goes before the object it shows
    delete m_window;
    // Goes last, as the window and bridge were using it until now.
    m_home.reset();
}

bool PrepSession::open(std::unique_ptr<PrepSession> &session)
{
    // Must precede the constructor, so the bridge is not created before the fake is in place.
    PrepTestSupport::useFakePowerShell();
    session = std::make_unique<PrepSession>();
    return session->isReady();
}

bool PrepSession::isReady() const
{
    return m_home->isValid() && m_bridge && m_client->isReady();
}

PrepJobs *PrepSession::jobs() const
{
    return m_bridge ? m_bridge->prepJobs() : nullptr;
}

QString PrepSession::begin(const QString &fileName)
{
    return m_client->call(QStringLiteral("prepBegin"), {fileName}).toString();
}

bool PrepSession::append(const QString &jobId, const QByteArray &bytes)
{
    // Sent as base64 because the call carries text, as JSON would: the bytes "abc" travel as
    // "YWJj".
    return m_client->call(QStringLiteral("prepAppend"), {jobId, QString::fromLatin1(bytes.toBase64())}).toBool();
}

bool PrepSession::start(const QString &jobId)
{
    return m_client->call(QStringLiteral("prepStart"), {jobId}).toBool();
}

QString PrepSession::launch(const QString &fileName, const QByteArray &content)
{
    const QString id = begin(fileName);
    if (id.isEmpty() || !append(id, content) || !start(id))
        return {};
    return id;
}

QString PrepSession::run(const QString &fileName, const QByteArray &content)
{
    const QString id = launch(fileName, content);
    if (id.isEmpty() || !m_client->waitFinished(id))
        return {};
    return id;
}

QString PrepSession::jobDir(const QString &jobId)
{
    return PrepJobs::prepRoot() + QLatin1Char('/') + jobId;
}

qint64 PrepSession::scriptPid(const QString &jobId)
{
    // toLongLong gives 0 for text that is not a number, so 0 means no usable process id.
    return readFile(jobDir(jobId) + QStringLiteral("/pid")).toLongLong();
}

void PrepSession::closeWindow()
{
    delete m_window;
}
