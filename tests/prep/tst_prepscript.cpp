// The layout script as it is compiled in: its bytes, its syntax (tree-sitter's
// PowerShell grammar, as PowerShell cannot run here), and the contract that it
// speaks exactly the line protocol and exit codes the runner reads.

#include "PrepProtocol.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

QByteArray resourceBytes()
{
    // An empty result stands for a resource that could not be opened; the first test rejects it.
    QFile file(QStringLiteral(":/prepare_pagemap.ps1"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The outcome of one checker run. An exit code of -1 means that no result was obtained, which
// differs from both 0 and 1 as the tests expect them.
struct Checked
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the checker on the given script text.
Checked runChecker(const QByteArray &script, bool protocol)
{
    Checked result;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("script.ps1"));
    QFile file(path);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(script) != script.size())
        return result;
    // Closing writes out QFile's buffer; otherwise Node could read an incomplete script.
    file.close();

    // Baseline wasm code only: V8's optimising tier-up of the grammar takes the
    // better part of a minute, and Node waits for it before exiting.
    QStringList args{QStringLiteral("--liftoff-only"), QStringLiteral(ORVEX_PS_CHECKER)};
    if (protocol)
        args << QStringLiteral("--protocol");
    args << path;
    QProcess node;
    node.start(QStringLiteral(ORVEX_NODE_EXECUTABLE), args);
    // A start failure, a crash or more than two minutes of running all return with the exit code
    // still at -1, so the calling test fails.
    if (!node.waitForFinished(120000) || node.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = node.exitCode();
    result.out = node.readAllStandardOutput();
    result.err = node.readAllStandardError();
    return result;
}

QStringList strings(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray())
        list << item.toString();
    return list;
}

// The keys are stored as one space-separated text: "a b" gives two entries, and an empty text
// gives none because empty parts are skipped.
QStringList fieldKeys(const PrepProtocol::StageShape &stage)
{
    return QString::fromLatin1(stage.fieldKeys).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

class TestPrepScript : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storedAsUtf8WithBomAndCrlf()
    {
        const QByteArray bytes = resourceBytes();
        QVERIFY(!bytes.isEmpty());
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(bytes.endsWith("\r\n"));
        // Both directions are checked, so a line feed without a carriage return is caught as well
        // as the reverse, and the first bad position is reported.
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n')
                QVERIFY2(i > 0 && bytes[i - 1] == '\r', qPrintable(QStringLiteral("bare LF at byte %1").arg(i)));
            if (bytes[i] == '\r')
                QVERIFY2(i + 1 < bytes.size() && bytes[i + 1] == '\n',
                         qPrintable(QStringLiteral("bare CR at byte %1").arg(i)));
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The three bytes of the byte-order mark are skipped. Being stateless, the decoder treats
        // a sequence cut off at the end as an error instead of waiting for more bytes.
        const QString text = utf8(bytes.mid(3));
        QVERIFY(!utf8.hasError());
        // Chinese comments are why the byte-order mark matters to Windows PowerShell.
        QVERIFY(std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00; }));
    }

    void compiledInUnchanged()
    {
        // Compares with the file in the source tree byte for byte, so a line-ending conversion or
        // a stale resource on the way into the program is noticed.
        QFile source(QStringLiteral(ORVEX_SCRIPT_SOURCE));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(resourceBytes(), source.readAll());
    }

    void parsesWithoutErrors()
    {
        const Checked checked = runChecker(resourceBytes(), false);
        // On failure the checker's own output becomes the test message.
        QVERIFY2(checked.exitCode == 0, checked.out + checked.err);
    }

    // The syntax check above would be worth nothing if the checker passed anything.
    void checkerRefusesBrokenScripts_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        // Removes only the brace and keeps the line endings, so the missing brace is the sole
        // damage.
        QTest::newRow("closing brace removed") << QByteArray("    exit 3\r\n}\r\n") << QByteArray("    exit 3\r\n");
        QTest::newRow("unterminated string") << QByteArray("'PREP error=no-engine'")
                                             << QByteArray("'PREP error=no-engine");
    }
    void checkerRefusesBrokenScripts()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QByteArray broken = resourceBytes();
        // The text must occur exactly once. With no match the script would stay intact and the
        // test would prove nothing; with several, more than the intended spot would break.
        QCOMPARE(broken.count(from), 1);
        broken.replace(from, to);
        const Checked checked = runChecker(broken, false);
        // Exactly 1 is wanted and not just any failure, since -1 would mean that the checker gave
        // no result.
        QCOMPARE(checked.exitCode, 1);
        QVERIFY2(checked.out.contains("ERROR") || checked.out.contains("MISSING"), checked.out);
    }

    // Compares what the checker finds in the script with the tables in PrepProtocol, from which
    // the expected stages, field names, output lines, error codes and exit codes are built. A
    // change on one side alone therefore fails here.
    void speaksTheRunnersProtocol()
    {
        const Checked checked = runChecker(resourceBytes(), true);
        QVERIFY2(checked.exitCode == 0, checked.err);
        QJsonParseError error;
        const QJsonObject found = QJsonDocument::fromJson(checked.out, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, checked.out);

        QStringList stages;
        QStringList lines;
        const QJsonObject fields = found.value(QStringLiteral("fields")).toObject();
        for (const PrepProtocol::StageShape &stage : PrepProtocol::kStages) {
            const QString name = QString::fromLatin1(stage.name);
            stages << name;
            // The order of the fields counts. A stage missing from the object reads as an empty
            // list, which a stage without fields would match; the comparison of stage names below
            // catches that.
            QCOMPARE(strings(fields.value(name)), fieldKeys(stage));
            // Builds the line as the script would print it, with placeholders for values: a stage
            // "s" with the keys "a b" ends in "s a=<value> b=<value>".
            QString line = QLatin1String(PrepProtocol::kLinePrefix) + QLatin1String(PrepProtocol::kStageKey) + name;
            for (const QString &key : fieldKeys(stage))
                line += QLatin1Char(' ') + key + QStringLiteral("=<value>");
            lines << line;
        }
        QCOMPARE(strings(found.value(QStringLiteral("stages"))), stages);
        // The loop looked up only known stages, so the count is needed to reveal fields listed
        // under an unknown one.
        QCOMPARE(fields.keys().size(), stages.size());

        QStringList errors;
        for (const PrepProtocol::ErrorExit &code : PrepProtocol::kErrors) {
            errors << QString::fromLatin1(code.code);
            lines << QLatin1String(PrepProtocol::kLinePrefix) + QLatin1String(PrepProtocol::kErrorKey)
                         + QString::fromLatin1(code.code);
        }
        QCOMPARE(strings(found.value(QStringLiteral("errors"))), errors);

        QStringList foundLines = strings(found.value(QStringLiteral("lines")));
        // Both lists are sorted because the lines need not appear in the script in table order.
        // Duplicates remain, so a line found twice still makes a difference.
        foundLines.sort();
        lines.sort();
        QCOMPARE(foundLines, lines);

        QJsonArray exitCodes;
        for (const int code : PrepProtocol::kExitCodes)
            exitCodes << code;
        // Unlike the lines, the exit codes are compared in table order.
        QCOMPARE(found.value(QStringLiteral("exitCodes")).toArray(), exitCodes);
        // Checks the tables against each other: an error's exit code must also be in the list of
        // exit codes.
        for (const PrepProtocol::ErrorExit &code : PrepProtocol::kErrors)
            QVERIFY(exitCodes.contains(code.exitCode));
    }
};

QTEST_GUILESS_MAIN(TestPrepScript)
#include "tst_prepscript.moc"
