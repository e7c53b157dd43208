#include "layout/OfficeRunner.h"

#include "core/ShellLog.h"
#include "layout/LayoutJob.h"
#include "layout/LayoutProtocol.h"
#include "layout/OfficeProcess.h"

#include <iterator>

namespace {

QString roadName(int attempt)
{
    return QString::fromLatin1(LayoutProtocol::kOfficeRoads[attempt]);
}

} // namespace

QString OfficeRunner::programResource()
{
    return QStringLiteral(":/office_layout.py");
}

OfficeRunner::OfficeRunner(int officeIdleLimitMs, qint64 minFreeBytes)
    : m_office(std::make_unique<OfficeProcess>(programResource(), nullptr, officeIdleLimitMs, minFreeBytes))
{
}

OfficeRunner::~OfficeRunner() = default;

QString OfficeRunner::name() const
{
    return QStringLiteral("LibreOffice");
}

bool OfficeRunner::available() const
{
    return true;
}

std::optional<LayoutCommand> OfficeRunner::command(const LayoutJob &job)
{
    const QString script = writeOut(programResource());
    if (script.isEmpty())
        return std::nullopt;
    const QString office = OfficeProcess::findOffice();
    LayoutCommand command;
    command.program = OfficeProcess::findPython(office);
    if (command.program.isEmpty())
        command.program = QStringLiteral("python3"); // fails to start, and says so
    command.arguments = {script, QStringLiteral("-DocPath"), job.docPath, QStringLiteral("-OutDir"), job.jobDir};
    // Without -Office the program reports that there is no engine. An office that
    // cannot be started is the job's answer at once (commandFailure), not after the
    // program's wait for it. A road after the first one runs in a fresh office.
    if (!office.isEmpty()) {
        const bool running = job.attempt == 0 ? m_office->ensureRunning(office) : m_office->startFresh(office);
        if (!running)
            return std::nullopt;
        command.arguments << QStringLiteral("-Office") << m_office->pipeName();
        // Without a network of its own the office must not be handed what only it
        // can read: the program then refuses binary documents.
        if (m_office->isolation() == OfficeSandbox::Kind::None)
            command.arguments << QStringLiteral("-Isolated") << QStringLiteral("no");
    }
    command.arguments << QStringLiteral("-Road") << roadName(job.attempt);
    // The last road: a format other than .docx is first converted to one by a
    // one-shot office, which the program starts; the program runs inside the kept
    // office's isolation so that this office is inside it too. Without isolation
    // there is no one-shot office.
    if (!office.isEmpty() && job.attempt + 1 == int(std::size(LayoutProtocol::kOfficeRoads))
        && m_office->isolation() != OfficeSandbox::Kind::None) {
        command.arguments << QStringLiteral("-OneShot") << office;
        command.isolated = true;
    }
    return command;
}

bool OfficeRunner::triesAgain(const QString &jobId, int attempt, int exitCode) const
{
    // The office may crash on a document that it can print: that document is tried
    // again elsewhere before the page hears of it.
    if (exitCode != LayoutProtocol::kExitEngineCrashed || attempt + 1 >= int(std::size(LayoutProtocol::kOfficeRoads)))
        return false;
    appendShellLog(QStringLiteral("[prep] %1 office crashed, road %2").arg(jobId, roadName(attempt + 1)));
    return true;
}

LayoutError OfficeRunner::commandFailure(QString *detail) const
{
    const LayoutError error = m_office->failure(detail);
    return error == LayoutError::None ? LayoutRunner::commandFailure(detail) : error;
}

void OfficeRunner::lastRunEnded(const QString &jobId, int attempt) const
{
    if (attempt > 0)
        appendShellLog(QStringLiteral("[prep] %1 ended on road %2").arg(jobId, roadName(attempt)));
}
