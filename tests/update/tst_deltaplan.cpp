/*
 * Checks the arithmetic and the addresses behind the choice between a delta and a full package.
 * The size tests cover sums that stop at the largest qint64 and the rule that a delta may take up
 * to half of the full size. The address tests cover how a package or a single file is named from
 * the manifest's base address. The functions are called directly with literal values, so no
 * network or files are needed.
 */
#include "update/DeltaPlan.h"

#include <QTest>

#include <limits>

class TestDeltaPlan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void totalSize()
    {
        const QString digest(64, QLatin1Char('a'));
        QCOMPARE(DeltaPlan::totalSize({}), qint64(0));
        // The second entry has no digest and still counts: the sum is 524295.
        QCOMPARE(DeltaPlan::totalSize({{QStringLiteral("a/b.dll"), 524288, digest}, {QStringLiteral("last"), 7, {}}}),
                 qint64(524288 + 7));
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        // The sum stays at the maximum; a wrapped, negative total would pass for a small delta.
        QCOMPARE(DeltaPlan::totalSize({{QStringLiteral("a"), kMax, digest}, {QStringLiteral("b"), 5, digest}}), kMax);
    }

    void halfSizeRule_data()
    {
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        QTest::addColumn<qint64>("delta");
        QTest::addColumn<qint64>("full");
        QTest::addColumn<bool>("tooLarge");
        QTest::newRow("500 of 1000") << qint64(500) << qint64(1000) << false;
        QTest::newRow("501 of 1000") << qint64(501) << qint64(1000) << true;
        // Odd totals show that the half is not rounded: 2 * 500 = 1000 fits in 1001, while 2 * 501
        // = 1002 does not.
        QTest::newRow("500 of 1001") << qint64(500) << qint64(1001) << false;
        QTest::newRow("501 of 1001") << qint64(501) << qint64(1001) << true;
        QTest::newRow("50 MiB of 100 MiB") << qint64(50) * 1048576 << qint64(100) * 1048576 << false;
        QTest::newRow("50 MiB + 1 of 100 MiB") << qint64(50) * 1048576 + 1 << qint64(100) * 1048576 << true;
        QTest::newRow("whole") << qint64(1000) << qint64(1000) << true;
        // Doubling this delta would overflow qint64, so the comparison has to manage without that.
        QTest::newRow("huge delta") << kMax << kMax << true;
        // kMax is odd and the division rounds down, so twice this delta is kMax - 1, just inside
        // the limit.
        QTest::newRow("half of the largest") << kMax / 2 << kMax << false;
    }
    void halfSizeRule()
    {
        QFETCH(qint64, delta);
        QFETCH(qint64, full);
        QFETCH(bool, tooLarge);
        QCOMPARE(DeltaPlan::isTooLarge(delta, full), tooLarge);
    }

    void fullSizeHoldsAtTheLimit()
    {
        ManifestFiles files;
        files.insert(QStringLiteral("a"), {400, {}});
        files.insert(QStringLiteral("b"), {600, {}});
        QCOMPARE(DeltaPlan::fullSize(files), qint64(1000));
        // The 1000 already there plus the maximum would overflow; the result has to stay at the
        // maximum, as in totalSize.
        files.insert(QStringLiteral("c"), {std::numeric_limits<qint64>::max(), {}});
        QCOMPARE(DeltaPlan::fullSize(files), std::numeric_limits<qint64>::max());
        QCOMPARE(DeltaPlan::fullSize({}), qint64(0));
    }

    void fallbackPackageUrl()
    {
        // Plain concatenation: no "/" is added and the ".." stays in the address.
        QCOMPARE(DeltaPlan::fallbackPackageUrl(QStringLiteral("http://127.0.0.1:8080/ota/files/"), QStringLiteral("2.40"))
                     .toString(),
                 QStringLiteral("http://127.0.0.1:8080/ota/files/../velmora-ota-2.40.zip"));
        // Without a closing slash in the base, the dots attach to the last folder name, giving
        // "files..", so the base must bring its own "/".
        QCOMPARE(DeltaPlan::fallbackPackageUrl(QStringLiteral("http://h/files"), QStringLiteral("3.0")).toString(),
                 QStringLiteral("http://h/files../velmora-ota-3.0.zip"));
    }

    void fileUrls_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("plain") << "Orvex.exe" << QByteArray("http://h/s/Orvex.exe");
        // The slash between folders stays a separator while the space inside the name is escaped.
        QTest::newRow("space") << "a/b c.dll" << QByteArray("http://h/s/a/b%20c.dll");
        QTest::newRow("non-ASCII as UTF-8") << "资源/ä.txt" << QByteArray("http://h/s/%E8%B5%84%E6%BA%90/%C3%A4.txt");
        QTest::newRow("unreserved stay") << "a-b_c.d~e" << QByteArray("http://h/s/a-b_c.d~e");
        // These characters would otherwise start a query or fragment, or read as an escape: a
        // literal "%" has to become "%25" to survive decoding.
        QTest::newRow("reserved go") << "a+b#c?d%e&f" << QByteArray("http://h/s/a%2Bb%23c%3Fd%25e%26f");
    }
    void fileUrls()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, encoded);
        const QUrl url = DeltaPlan::fileUrl(QStringLiteral("http://h/s/"), path);
        QVERIFY(url.isValid());
        // Compared in encoded form, because QUrl's readable form may show escapes decoded.
        QCOMPARE(url.toEncoded(), encoded);
    }
};

QTEST_GUILESS_MAIN(TestDeltaPlan)
#include "tst_deltaplan.moc"
