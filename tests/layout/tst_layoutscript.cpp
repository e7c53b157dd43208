// The layout script as it is compiled in: its bytes, its syntax (tree-sitter's
// PowerShell grammar, as PowerShell cannot run here), and the contract that it
// speaks exactly the line protocol and exit codes the runner reads. The LibreOffice
// layout program is held to the same contract, read from Python's own syntax tree.

#include "layout/LayoutProtocol.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <iterator>

namespace {

QByteArray resourceBytes(const QString &name = QStringLiteral(":/prepare_pagemap.ps1"))
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString kOfficeResource = QStringLiteral(":/office_layout.py");

struct Checked
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the checker on the given script text: the PowerShell one, or with office set
// the one for the LibreOffice layout program.
Checked runChecker(const QByteArray &script, bool protocol, bool office = false)
{
    Checked result;
    QTemporaryDir dir;
    const QString path = dir.filePath(office ? QStringLiteral("program.py") : QStringLiteral("script.ps1"));
    QFile file(path);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(script) != script.size())
        return result;
    file.close();

    // Baseline wasm code only: V8's optimising tier-up of the grammar takes the
    // better part of a minute, and Node waits for it before exiting.
    QStringList args{QStringLiteral("--liftoff-only"), QStringLiteral(ORVEX_PS_CHECKER)};
    if (protocol)
        args << QStringLiteral("--protocol");
    args << path;
    QProcess node;
    if (office)
        node.start(QStringLiteral(ORVEX_PYTHON_EXECUTABLE), {QStringLiteral(ORVEX_PY_CHECKER), path});
    else
        node.start(QStringLiteral(ORVEX_NODE_EXECUTABLE), args);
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

QStringList fieldKeys(const LayoutProtocol::StageShape &stage)
{
    return QString::fromLatin1(stage.fieldKeys).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

class TestLayoutScript : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storedAsUtf8WithBomAndCrlf()
    {
        const QByteArray bytes = resourceBytes();
        QVERIFY(!bytes.isEmpty());
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(bytes.endsWith("\r\n"));
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n')
                QVERIFY2(i > 0 && bytes[i - 1] == '\r', qPrintable(QStringLiteral("bare LF at byte %1").arg(i)));
            if (bytes[i] == '\r')
                QVERIFY2(i + 1 < bytes.size() && bytes[i + 1] == '\n',
                         qPrintable(QStringLiteral("bare CR at byte %1").arg(i)));
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(bytes.mid(3));
        QVERIFY(!utf8.hasError());
        // Chinese comments are why the byte-order mark matters to Windows PowerShell.
        QVERIFY(std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00; }));
    }

    void compiledInUnchanged_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("source");
        QTest::newRow("PowerShell script") << QStringLiteral(":/prepare_pagemap.ps1")
                                           << QStringLiteral(ORVEX_SCRIPT_SOURCE);
        QTest::newRow("LibreOffice program") << kOfficeResource << QStringLiteral(ORVEX_OFFICE_SOURCE);
    }
    void compiledInUnchanged()
    {
        QFETCH(QString, resource);
        QFETCH(QString, source);
        QFile file(source);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(resourceBytes(resource), file.readAll());
    }

    void parsesWithoutErrors()
    {
        const Checked checked = runChecker(resourceBytes(), false);
        QVERIFY2(checked.exitCode == 0, checked.out + checked.err);
    }

    void officeProgramParses()
    {
        const Checked checked = runChecker(resourceBytes(kOfficeResource), true, true);
        QVERIFY2(checked.exitCode == 0, checked.err);
        QByteArray broken = resourceBytes(kOfficeResource);
        broken.replace("def main(args):", "def main(args)");
        QCOMPARE(runChecker(broken, true, true).exitCode, 1);
    }

    // The syntax check above would be worth nothing if the checker passed anything.
    void checkerRefusesBrokenScripts_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::newRow("closing brace removed") << QByteArray("    exit 3\r\n}\r\n") << QByteArray("    exit 3\r\n");
        QTest::newRow("unterminated string") << QByteArray("'PREP error=no-engine'")
                                             << QByteArray("'PREP error=no-engine");
    }
    void checkerRefusesBrokenScripts()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QByteArray broken = resourceBytes();
        QCOMPARE(broken.count(from), 1);
        broken.replace(from, to);
        const Checked checked = runChecker(broken, false);
        QCOMPARE(checked.exitCode, 1);
        QVERIFY2(checked.out.contains("ERROR") || checked.out.contains("MISSING"), checked.out);
    }

    void speaksTheRunnersProtocol_data()
    {
        QTest::addColumn<bool>("office");
        QTest::newRow("PowerShell script") << false;
        QTest::newRow("LibreOffice program") << true;
    }
    void speaksTheRunnersProtocol()
    {
        QFETCH(bool, office);
        const Checked checked = office ? runChecker(resourceBytes(kOfficeResource), true, true)
                                       : runChecker(resourceBytes(), true);
        QVERIFY2(checked.exitCode == 0, checked.err);
        QJsonParseError error;
        const QJsonObject found = QJsonDocument::fromJson(checked.out, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, checked.out);

        QStringList stages;
        QStringList lines;
        const QJsonObject fields = found.value(QStringLiteral("fields")).toObject();
        QList<LayoutProtocol::StageShape> shapes(std::begin(LayoutProtocol::kStages), std::end(LayoutProtocol::kStages));
        if (office)
            shapes.append(QList<LayoutProtocol::StageShape>(std::begin(LayoutProtocol::kOfficeStages),
                                                            std::end(LayoutProtocol::kOfficeStages)));
        for (const LayoutProtocol::StageShape &stage : shapes) {
            const QString name = QString::fromLatin1(stage.name);
            stages << name;
            QCOMPARE(strings(fields.value(name)), fieldKeys(stage));
            QString line = QLatin1String(LayoutProtocol::kLinePrefix) + QLatin1String(LayoutProtocol::kStageKey) + name;
            for (const QString &key : fieldKeys(stage))
                line += QLatin1Char(' ') + key + QStringLiteral("=<value>");
            lines << line;
        }
        // The script's stages stand in the order they run; the program's are spread
        // over its two roles, so there the set is compared (tst_layoutoffice sees the
        // order of a real run).
        QStringList foundStages = strings(found.value(QStringLiteral("stages")));
        if (office) {
            foundStages.sort();
            stages.sort();
        }
        QCOMPARE(foundStages, stages);
        QCOMPARE(fields.keys().size(), stages.size());

        // The program has codes of its own besides the script's, and reports its
        // refusals before the engine is reached: there the set is compared.
        QStringList errors;
        const auto errorTable = office ? QList<LayoutProtocol::ErrorExit>(std::begin(LayoutProtocol::kOfficeErrors),
                                                                          std::end(LayoutProtocol::kOfficeErrors))
                                       : QList<LayoutProtocol::ErrorExit>(std::begin(LayoutProtocol::kErrors),
                                                                          std::end(LayoutProtocol::kErrors));
        for (const LayoutProtocol::ErrorExit &code : errorTable) {
            errors << QString::fromLatin1(code.code);
            lines << QLatin1String(LayoutProtocol::kLinePrefix) + QLatin1String(LayoutProtocol::kErrorKey)
                         + QString::fromLatin1(code.code);
        }
        QStringList foundErrors = strings(found.value(QStringLiteral("errors")));
        if (office) {
            foundErrors.sort();
            errors.sort();
        }
        QCOMPARE(foundErrors, errors);

        QStringList foundLines = strings(found.value(QStringLiteral("lines")));
        foundLines.sort();
        lines.sort();
        QCOMPARE(foundLines, lines);

        QJsonArray exitCodes;
        if (office) {
            for (const int code : LayoutProtocol::kOfficeExitCodes)
                exitCodes << code;
        } else {
            for (const int code : LayoutProtocol::kExitCodes)
                exitCodes << code;
        }
        QCOMPARE(found.value(QStringLiteral("exitCodes")).toArray(), exitCodes);
        for (const LayoutProtocol::ErrorExit &code : errorTable)
            QVERIFY(exitCodes.contains(code.exitCode));
    }
};

QTEST_GUILESS_MAIN(TestLayoutScript)
#include "tst_layoutscript.moc"
