#include "core/ChunkBase64.h"

#include <QRandomGenerator>
#include <QTest>

// The fast chunk codec must give exactly what Qt's own base64 gives.
class TestChunkBase64 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeMatchesQt()
    {
        QRandomGenerator random(7);
        for (int size = 0; size < 300; ++size) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (char &c : bytes)
                c = char(random.bounded(256));
            QCOMPARE(encodeChunkBase64(bytes), QString::fromLatin1(bytes.toBase64()));
        }
    }

    void decodeSkipsWhatQtSkips_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("aGVsbG8gd29ybGQ=");
        QTest::newRow("no padding") << QStringLiteral("aGVsbG8gd29ybGQ");
        QTest::newRow("line breaks") << QStringLiteral("aGVs\r\nbG8g\nd29y bGQ=");
        QTest::newRow("padding inside") << QStringLiteral("aG=Vs=bG8=");
        QTest::newRow("url-safe letters are skipped") << QStringLiteral("a-b_cd");
        QTest::newRow("beyond latin-1") << QStringLiteral("aGV中sbG8文");
        QTest::newRow("latin-1 look-alike of an alphabet letter") << QString(QChar(0x0141)) + QStringLiteral("aGVs");
        QTest::newRow("only junk") << QStringLiteral("!!==**");
        QTest::newRow("empty") << QString();
        QTest::newRow("one character") << QStringLiteral("Q");
    }
    void decodeSkipsWhatQtSkips()
    {
        QFETCH(QString, text);
        QCOMPARE(decodeChunkBase64(text), QByteArray::fromBase64(text.toLatin1()));
    }

    void decodeRoundTripsRandomBytes()
    {
        QRandomGenerator random(11);
        for (int size = 0; size < 300; ++size) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (char &c : bytes)
                c = char(random.bounded(256));
            QCOMPARE(decodeChunkBase64(QString::fromLatin1(bytes.toBase64())), bytes);
        }
    }
};

QTEST_GUILESS_MAIN(TestChunkBase64)
#include "tst_chunkbase64.moc"
