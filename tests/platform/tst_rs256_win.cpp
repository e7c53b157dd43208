
/*
 * Runs a shared table of RS256 signature vectors, one test row per vector, and compares the
 * verdict with the one the table records. A second case changes the key and expects that no vector
 * passes.
 */
#include <QObject>
#include <QTest>

#include "tests/update/Rs256Vectors.h"

#include <cstdio>

class TstRs256Win : public QObject
{
    Q_OBJECT

private slots:
    void rs256VectorsOnCryptoApi_data();
    void rs256VectorsOnCryptoApi();
    void rs256OtherKeyRejectsValidSignatures();
};

// The CryptoAPI backend answers the very table the OpenSSL backend answers.
void TstRs256Win::rs256VectorsOnCryptoApi_data()
{
    // The row carries an index into the table, so the vector itself needs no Qt meta type.
    QTest::addColumn<int>("vector");
    for (std::size_t i = 0; i < kRs256VectorCount; ++i)
        QTest::newRow(kRs256Vectors[i].name) << static_cast<int>(i);
}

void TstRs256Win::rs256VectorsOnCryptoApi()
{
    QFETCH(int, vector);
    QCOMPARE(rs256CheckVector(rs256TestKey(), kRs256Vectors[vector]), kRs256Vectors[vector].valid);
}

void TstRs256Win::rs256OtherKeyRejectsValidSignatures()
{
    platform::Rs256PublicKey key = rs256TestKey();
    // One flipped bit is enough to make this a different key.
    key.modulus[255] ^= 0x02;
    for (std::size_t i = 0; i < kRs256VectorCount; ++i)
        QVERIFY(!rs256CheckVector(key, kRs256Vectors[i]));
    // The modulus is restored first, so the refusals below come from the exponent alone.
    key = rs256TestKey();
    key.exponent = 3;
    for (std::size_t i = 0; i < kRs256VectorCount; ++i)
        QVERIFY(!rs256CheckVector(key, kRs256Vectors[i]));
}

QTEST_GUILESS_MAIN(TstRs256Win)
#include "tst_rs256_win.moc"
