// A client reduced to its file exchange, for tests that kill the process in the
// middle of a save. It saves to the desktop (HOME and the XDG folders come from the
// test) and reports on standard output what it has done:
//   file_exchange_save_host save <target name> <chunks> <KiB per chunk>   a whole save
//   file_exchange_save_host hang <target name> <chunks> <KiB per chunk>   the chunks, then waits
// The bytes are newSaveContent() of the shared header, so the test knows them.

#include "exchange/FileExchangeJobs.h"
#include "tests/exchange/SaveHostContent.h"
#include "tests/support/TestApp.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

namespace {

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setOrvexAppNames();
    // From the wide command line on Windows: argv there is in the ANSI code page, which
    // holds no Chinese file name.
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5)
        return 2;
    const bool hang = arguments.at(1) == QLatin1String("hang");
    const QString name = arguments.at(2);
    const int chunks = arguments.at(3).toInt();
    const int chunkBytes = arguments.at(4).toInt() * 1024;
    say("pid " + QByteArray::number(QCoreApplication::applicationPid()));

    FileExchangeJobs jobs;
    const QString id = jobs.propBeginSaveToDesktop(name);
    if (id.isEmpty())
        return 3;
    say("begun " + id.toUtf8());
    const QByteArray content = newSaveContent(chunks * chunkBytes);
    for (int i = 0; i < chunks; ++i) {
        if (!jobs.propAppendSave(id, QString::fromLatin1(content.mid(i * chunkBytes, chunkBytes).toBase64())))
            return 4;
    }
    say("appended");
    if (hang) {
        for (;;)
            QThread::msleep(100);
    }
    say("finishing");
    const QString saved = jobs.propFinishSave(id);
    say("saved " + saved.toUtf8());
    return saved.isEmpty() ? 5 : 0;
}
