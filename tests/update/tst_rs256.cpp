/*
 * Runs one table of RS256 signatures through two paths: the platform backend with the test key,
 * and verifyRs256() with the key built into the program. vectors() makes one row per table entry
 * and passes only its index, with which the tests fetch the vector again. A last test alters the
 * key and expects every signature to be refused.
 */
#include "tests/update/PublishTool.h"
#include "tests/update/Rs256Vectors.h"
#include "update/ManifestPublicKey.h"
#include "update/UpdateManifest.h"

#include <QTest>

// The same table runs against the Win32 backend under Wine (tests/platform).
class TestRs256 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void platformBackend_data() { vectors(); }
    void platformBackend()
    {
        QFETCH(int, index);
        QCOMPARE(rs256CheckVector(rs256TestKey(), kRs256Vectors[index]), kRs256Vectors[index].valid);
    }

    // The manifest check goes through the compiled-in key.
    void builtInKey_data() { vectors(); }
    void builtInKey()
    {
        // Under any other key the valid vectors would be refused, so the table says nothing about
        // such a build.
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QFETCH(int, index);
        const Rs256Vector &vector = kRs256Vectors[index];
        const std::vector<std::uint8_t> signature = rs256HexBytes(vector.signatureHex);
        QCOMPARE(verifyRs256(QByteArray(vector.message, qsizetype(vector.messageSize)),
                             QByteArray(reinterpret_cast<const char *>(signature.data()), qsizetype(signature.size()))),
                 vector.valid);
    }

    void anotherKeyRejectsTheValidSignatures()
    {
        platform::Rs256PublicKey key = rs256TestKey();
        key.modulus[255] ^= 0x02; // still odd, still 2048 bits: a different key
        for (std::size_t i = 0; i < kRs256VectorCount; ++i)
            QVERIFY2(!rs256CheckVector(key, kRs256Vectors[i]), kRs256Vectors[i].name);
        // The modulus is restored first, so that only the exponent differs and a backend ignoring
        // it would be noticed.
        key = rs256TestKey();
        key.exponent = 3;
        for (std::size_t i = 0; i < kRs256VectorCount; ++i)
            QVERIFY2(!rs256CheckVector(key, kRs256Vectors[i]), kRs256Vectors[i].name);
    }

private:
    static void vectors()
    {
        QTest::addColumn<int>("index");
        int valid = 0;
        for (std::size_t i = 0; i < kRs256VectorCount; ++i) {
            QTest::newRow(kRs256Vectors[i].name) << int(i);
            valid += kRs256Vectors[i].valid ? 1 : 0;
        }
        // Keeps the table from becoming one-sided: a check that accepts everything or refuses
        // everything must fail some rows.
        QVERIFY(valid >= 3 && kRs256VectorCount - valid >= 10);
    }
};

QTEST_GUILESS_MAIN(TestRs256)
#include "tst_rs256.moc"
