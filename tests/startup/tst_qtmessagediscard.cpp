/*
 * Checks that discardQtMessage, installed as Qt's message handler, keeps debug, info, warning and
 * critical messages off standard error. The process's own stderr descriptor is pointed at a
 * temporary file while messages are logged, once with the default handler and once with the
 * discarding one.
 */
#include "startup/QtMessageDiscard.h"

#include <QFile>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace {

// What this process writes to its standard error while run() runs.
template <typename Run>
QByteArray capturedStderr(Run run)
{
    QTemporaryFile sink;
    if (!sink.open())
        return "<no sink>";
    // Flushed before each swap, since text still buffered in stderr would otherwise land on the
    // wrong side of it.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(sink.handle(), STDERR_FILENO);
    run();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    QFile reread(sink.fileName());
    return reread.open(QIODevice::ReadOnly) ? reread.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestQtMessageDiscard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void qtOutputGoesNowhere();
};

void TestQtMessageDiscard::qtOutputGoesNowhere()
{
    // Qt's default handler first, to show the capture sees what Qt prints.
    const QtMessageHandler testLogger = qInstallMessageHandler(nullptr);
    const QByteArray plain = capturedStderr([] { qWarning("probe-default"); });

    qInstallMessageHandler(discardQtMessage);
    const QByteArray quiet = capturedStderr([] {
        qDebug("probe-debug");
        qInfo("probe-info");
        qWarning("probe-warning");
        qCritical("probe-critical");
    });
    // Put back before the checks: a failing one returns at once and would leave the discarding
    // handler installed.
    qInstallMessageHandler(testLogger);

    QVERIFY2(plain.contains("probe-default"), plain.constData());
    QCOMPARE(quiet, QByteArray());
}

QTEST_GUILESS_MAIN(TestQtMessageDiscard)
#include "tst_qtmessagediscard.moc"
