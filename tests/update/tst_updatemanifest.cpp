/*
 * Pins down how an update manifest is read, turned into the text that is signed, and verified. The
 * signature covers a text derived from the JSON, not its bytes, so most tests fix that text
 * exactly: signer and client have to build the same one. The verification tests sign through
 * PublishTool and run only when the built-in key is the test key; the others need no key. The
 * remaining tables cover the optional policy members, with their own signed text, and the
 * comparison of versions.
 */
#include "tests/update/PublishTool.h"
#include "update/UpdateManifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Carried through as plain text: no test here hashes content to compare with these.
const QString kDigestA = QStringLiteral("ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
const QString kDigestB = QStringLiteral("3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d");
const QString kDigestC = QStringLiteral("2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6");

// Stops the whole program on a malformed fixture. Otherwise a typing mistake would give an empty
// object, which several tests accept as a legitimate manifest.
QJsonObject json(const char *text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture JSON: %s", qPrintable(error.errorString()));
    return document.object();
}

QJsonObject fileEntry(qint64 size, const QString &digest)
{
    return QJsonObject{{QStringLiteral("size"), size}, {QStringLiteral("sha256"), digest}};
}

// A complete manifest as the vendor publishes it, before signing.
QJsonObject unsignedManifest()
{
    // Has no signature, sigAlgo or policy members. The paths include a folder and a non-ASCII
    // name, so signing and verifying have to agree on both.
    return QJsonObject{
        {QStringLiteral("version"), QStringLiteral("2.40")},
        {QStringLiteral("url"), QStringLiteral("https://dl.quillon.example/download/velmora-ota-2.40.zip")},
        {QStringLiteral("sha256"), kDigestC},
        {QStringLiteral("size"), 7340032},
        {QStringLiteral("otaBase"), QStringLiteral("https://dl.quillon.example/download/files/")},
        {QStringLiteral("files"),
         QJsonObject{{QStringLiteral("Orvex.exe"), fileEntry(524288, kDigestA)},
                     {QStringLiteral("web/index.html"), fileEntry(1200, kDigestB)},
                     {QStringLiteral("说明/使用手册.txt"), fileEntry(12, kDigestC)}}},
    };
}

// Works on its own copy, so one signed manifest can serve many rows without one row's change
// reaching the next.
QJsonObject withValue(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

// QString::replace() changes the string in place; taking `text` by value leaves the caller's
// signature as it was.
QString replaced(QString text, QChar from, QChar to)
{
    return text.replace(from, to);
}

} // namespace

class TestUpdateManifest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The expected text has five fixed lines (v, url, sha256, size, base), then one line
    // "f:path:size:sha256" for each file, joined by newlines with none at the end. Each row
    // differs from a plausible other reading of the format, so a failing row tells which rule was
    // broken.
    void signingText_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<QString>("expected");

        // The finished lines are sorted, not the paths. "f:a.txt:2:y" and "f:a:1:x" first differ
        // at '.' (0x2E) against ':' (0x3A), so a.txt comes first, although by path alone "a"
        // would. Capital B (0x42) precedes 'a' (0x61).
        QTest::newRow("whole lines sorted by code units: B, a.txt, a")
            << json(R"({"version":"2.40","url":"u","sha256":"s","size":3,"otaBase":"b/",
                        "files":{"a":{"size":1,"sha256":"x"},"a.txt":{"size":2,"sha256":"y"},
                                 "B":{"size":3,"sha256":"z"}}})")
            << QStringLiteral("v:2.40\nurl:u\nsha256:s\nsize:3\nbase:b/\nf:B:3:z\nf:a.txt:2:y\nf:a:1:x");
        // The same effect for folders: '/' is 0x2F and '1' is 0x31, both below ':' at 0x3A, so "a"
        // comes last.
        QTest::newRow("folders: '/' and digits before ':'")
            << json(R"({"files":{"a":{"size":1,"sha256":""},"a/b":{"size":1,"sha256":""},
                                 "a1":{"size":1,"sha256":""}}})")
            << QStringLiteral("v:\nurl:\nsha256:\nsize:0\nbase:\nf:a/b:1:\nf:a1:1:\nf:a:1:");
        // U+1F600 is D83D DE00 in UTF-16 and sorts before U+FF21; by code points it would not.
        QTest::newRow("UTF-16 code units, not code points")
            << json("{\"files\":{\"\xEF\xBC\xA1\":{\"size\":1,\"sha256\":\"\"},"
                    "\"\xF0\x9F\x98\x80\":{\"size\":2,\"sha256\":\"\"},\"z\":{\"size\":3,\"sha256\":\"\"}}}")
            << QStringLiteral("v:\nurl:\nsha256:\nsize:0\nbase:\nf:z:3:\nf:\U0001F600:2:\nf:\uFF21:1:");
        // No file lines also means no newline after the base line.
        QTest::newRow("files {} gives exactly five lines")
            << json(R"({"version":"2.40","url":"u","sha256":"s","size":0,"otaBase":"b/","files":{}})")
            << QStringLiteral("v:2.40\nurl:u\nsha256:s\nsize:0\nbase:b/");
        // A missing member keeps its line: text becomes empty and size becomes 0.
        QTest::newRow("empty object: the five prefixes alone")
            << QJsonObject() << QStringLiteral("v:\nurl:\nsha256:\nsize:0\nbase:");
        // A fraction is not cut to 10; it counts as no integer at all. The signed manifests with
        // size 10.5 further down rely on this.
        QTest::newRow("size 10.5 is 0") << json(R"({"size":10.5})")
                                        << QStringLiteral("v:\nurl:\nsha256:\nsize:0\nbase:");
        // Negative sizes stay as they are, 5000000000 needs more than 32 bits, and the text "12"
        // is not converted but gives 0.
        QTest::newRow("negative, large and text sizes")
            << json(R"({"size":-5,"files":{"big":{"size":5000000000,"sha256":"d"},
                                           "neg":{"size":-1,"sha256":"d"},"txt":{"size":"12","sha256":"d"},
                                           "half":{"size":0.5,"sha256":"d"}}})")
            << QStringLiteral("v:\nurl:\nsha256:\nsize:-5\nbase:\nf:big:5000000000:d\nf:half:0:d\nf:neg:-1:d\n"
                              "f:txt:0:d");
        // A malformed entry still gets its line, with size 0 and an empty digest, so it cannot be
        // added to or taken from a manifest without changing the signed text.
        QTest::newRow("missing digest, entry not an object")
            << json(R"({"files":{"m":{"size":7},"n":42,"o":{"sha256":5}}})")
            << QStringLiteral("v:\nurl:\nsha256:\nsize:0\nbase:\nf:m:7:\nf:n:0:\nf:o:0:");
        // An array in place of the object gives the same text as having no files.
        QTest::newRow("files not an object") << json(R"({"files":[{"size":1}]})")
                                             << QStringLiteral("v:\nurl:\nsha256:\nsize:0\nbase:");
        // The number 2 as url becomes empty text, while blanks, letter case and the backslash are
        // kept. Any tidying here would make the text differ from the one signed.
        QTest::newRow("values neither trimmed nor converted")
            << json(R"({"version":" 2.40 ","url":2,"sha256":"ABC def","otaBase":"b\\c"})")
            << QStringLiteral("v: 2.40 \nurl:\nsha256:ABC def\nsize:0\nbase:b\\c");
    }
    void signingText()
    {
        QFETCH(QJsonObject, manifest);
        QFETCH(QString, expected);
        // Inside the class the plain name means this test slot; the leading :: reaches the
        // function under test. Other slots named like their function do the same.
        QCOMPARE(::signingText(manifest), expected);
        // A byte order mark would be part of the signed bytes and break the signature.
        QVERIFY(!::signingText(manifest).toUtf8().startsWith("\xEF\xBB\xBF"));
    }

    void signingTextIgnoresMemberOrderAndWhitespace()
    {
        const QJsonObject a = parseManifest(R"({"version":"2.40","files":{"x/y.dll":{"size":1,"sha256":"a"},
            "b.txt":{"sha256":"b","size":2}},"url":"u","sha256":"s"})");
        const QJsonObject b = parseManifest("{\n  \"sha256\" : \"s\",\r\n\t\"url\":\"u\",\"files\" : {\n"
                                            "    \"b.txt\" : { \"size\" : 2, \"sha256\" : \"b\" },\n"
                                            "    \"x/y.dll\" : {\"sha256\":\"a\",\"size\":1}\n  },\n"
                                            "  \"version\" : \"2.40\"\n}\n");
        // Two failed parses would also give equal texts, so the comparison counts only once one of
        // them is known to hold something.
        QVERIFY(!a.isEmpty());
        QCOMPARE(::signingText(b), ::signingText(a));
    }

    void readManifestFiles()
    {
        // An entry that is no object ("odd") stays in the result with size 0 and no digest, so
        // four keys give four entries. This matches the lines written by signingText.
        const ManifestFiles files = ::readManifestFiles(json(
            R"({"files":{"a/b c.dll":{"size":524288,"sha256":"ABC"},"odd":7,"half":{"size":10.5,"sha256":"d"},
                          "win\\path.txt":{"size":3}}})"));
        QCOMPARE(files.size(), 4);
        QCOMPARE(files.value(QStringLiteral("a/b c.dll")).size, 524288);
        QCOMPARE(files.value(QStringLiteral("a/b c.dll")).sha256, QStringLiteral("ABC"));
        QCOMPARE(files.value(QStringLiteral("odd")).size, 0);
        QCOMPARE(files.value(QStringLiteral("odd")).sha256, QString());
        QCOMPARE(files.value(QStringLiteral("half")).size, 0);
        QVERIFY(files.contains(QStringLiteral("win\\path.txt"))); // keys are taken as they stand
        QVERIFY(::readManifestFiles(json(R"({"files":"none"})")).isEmpty());
    }

    // "[1,2]" is valid JSON but no object; it has to end up like the broken bodies, as an empty
    // manifest.
    void bodiesThatAreNoObject_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated") << QByteArray(R"({"version":"2.40","files":{)");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("html") << QByteArray("<html>502 Bad Gateway</html>");
    }
    void bodiesThatAreNoObject()
    {
        QFETCH(QByteArray, body);
        const QJsonObject manifest = parseManifest(body);
        QVERIFY(manifest.isEmpty());
        // What came out of a failed parse can be passed on directly: an empty manifest does not
        // verify.
        QVERIFY(!::verifyManifest(manifest));
    }

    // Each row changes one thing in a manifest that verifies, so a false result comes from that
    // change. With another built-in key the table stays without rows.
    void verifyManifest_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<bool>("valid");
        if (!PublishTool::builtInKeyIsTestKey())
            return;

        const QJsonObject signedOne = PublishTool::sign(unsignedManifest());
        QVERIFY2(!signedOne.isEmpty(), qPrintable(PublishTool::lastError()));
        const QString signature = signedOne.value(QStringLiteral("signature")).toString();
        // The URL-safe row below swaps these two characters. A signature with neither would pass
        // through unchanged and verify.
        QVERIFY(signature.contains(QLatin1Char('+')) || signature.contains(QLatin1Char('/')));
        const QString sig = QStringLiteral("signature");
        const QString algo = QStringLiteral("sigAlgo");

        QTest::newRow("as published") << signedOne << true;
        // "comment" is not part of the signed text, so adding it leaves the signature good. Such
        // members therefore carry nothing the signature vouches for.
        QTest::newRow("keys that are not listed are ignored")
            << withValue(signedOne, QStringLiteral("comment"), QStringLiteral("anything")) << true;
        QString wrapped = signature;
        // Inserted from the back to the front, so 64, 10 and 3 all count in the untouched
        // signature. The decoding has to skip characters outside the Base64 alphabet.
        wrapped.insert(64, QStringLiteral("\r\n")).insert(10, QLatin1Char(' ')).insert(3, QLatin1Char('*'));
        QTest::newRow("Base64 with line breaks and stray characters") << withValue(signedOne, sig, wrapped) << true;

        // The algorithm name has to match exactly; neither letter case nor a trailing blank is
        // forgiven.
        QTest::newRow("sigAlgo in lower case") << withValue(signedOne, algo, QStringLiteral("rs256")) << false;
        QTest::newRow("sigAlgo with a space") << withValue(signedOne, algo, QStringLiteral("RS256 ")) << false;
        QJsonObject noAlgo = signedOne;
        noAlgo.remove(algo);
        QTest::newRow("sigAlgo missing") << noAlgo << false;
        QJsonObject noSignature = signedOne;
        noSignature.remove(sig);
        QTest::newRow("signature missing") << noSignature << false;
        QTest::newRow("signature empty") << withValue(signedOne, sig, QString()) << false;
        QTest::newRow("signature not a string") << withValue(signedOne, sig, 12345) << false;
        // Once the stray characters are skipped nothing is left, and an empty signature must not
        // pass.
        QTest::newRow("signature of stray characters only") << withValue(signedOne, sig, QStringLiteral("!!**##"))
                                                             << false;
        // Leniency ends here: '-' and '_' are not read as '+' and '/'.
        QTest::newRow("signature in URL-safe Base64")
            << withValue(signedOne, sig, replaced(replaced(signature, QLatin1Char('+'), QLatin1Char('-')),
                                                  QLatin1Char('/'), QLatin1Char('_')))
            << false;
        // 340 characters are 85 whole Base64 groups, or 255 bytes: the text still decodes, but to
        // too few bytes.
        QTest::newRow("signature cut short") << withValue(signedOne, sig, signature.left(340)) << false;

        // Signs a size that the signed text gives as 0. Replacing 10.5 by 0 in the JSON leaves
        // that text alone and still verifies; replacing it by 10 changes "size:0" to "size:10" and
        // does not.
        QJsonObject oddSize = unsignedManifest();
        oddSize.insert(QStringLiteral("size"), 10.5);
        const QJsonObject oddSigned = PublishTool::sign(oddSize);
        QTest::newRow("size 10.5 signed as 0") << oddSigned << true;
        QTest::newRow("size 10.5 replaced by 0: the same signed text")
            << withValue(oddSigned, QStringLiteral("size"), 0) << true;
        QTest::newRow("size 10.5 replaced by 10: another signed text")
            << withValue(oddSigned, QStringLiteral("size"), 10) << false;
    }
    void verifyManifest()
    {
        // Stands before QFETCH because the table has no rows to fetch from in such a build.
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY: the TEST fixtures cannot verify");
        QFETCH(QJsonObject, manifest);
        QFETCH(bool, valid);
        QCOMPARE(::verifyManifest(manifest), valid);
    }

    void verifiesWhateverTheLayoutOfTheDocument()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        const QJsonObject signedOne = PublishTool::sign(unsignedManifest());
        QVERIFY(!signedOne.isEmpty());
        // Members in another order, other white space, CRLF line ends: the same signed text.
        auto member = [](const QString &key, const QJsonValue &value) {
            // Wraps one member in an object, writes it compactly and strips the outer braces:
            // {"size":12} becomes "size":12. Qt does the escaping, so names and values stay
            // correct JSON.
            return QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        };
        const QJsonObject files = signedOne.value(QStringLiteral("files")).toObject();
        QStringList keys = files.keys();
        // keys() comes sorted. QJsonObject keeps its members in that order whatever the order of
        // insertion, so another order has to be put together as text.
        std::reverse(keys.begin(), keys.end());
        QByteArrayList fileMembers;
        for (const QString &key : keys)
            fileMembers << member(key, files.value(key));
        QByteArrayList members{member(QStringLiteral("signature"), signedOne.value(QStringLiteral("signature"))),
                               "\"files\" : {" + fileMembers.join(",\r\n    ") + "}"};
        // All the remaining members are needed: leaving one out would change the signed text or,
        // for sigAlgo, fail the verification by itself.
        for (const char *key : {"version", "url", "sha256", "size", "otaBase", "sigAlgo"})
            members << member(QLatin1String(key), signedOne.value(QLatin1String(key)));
        const QByteArray text = "{\r\n  " + members.join(" ,\r\n\t") + "\r\n}\r\n";
        // Makes sure the layout really differs from Qt's own; otherwise the test would show
        // nothing.
        QVERIFY(text != QJsonDocument(signedOne).toJson());
        QVERIFY(::verifyManifest(parseManifest(text)));
    }

    // A malformed member is told apart from a missing one: both give serial -1 and no expiry here,
    // but only the malformed one sets the flag.
    void freshnessReading_data()
    {
        QTest::addColumn<QByteArray>("members"); // JSON members added to a manifest
        QTest::addColumn<bool>("malformed");
        QTest::addColumn<qint64>("serial"); // -1: none
        QTest::addColumn<QString>("expires"); // ISO text of the UTC time read; empty: none
        QTest::newRow("none") << QByteArray() << false << qint64(-1) << QString();
        QTest::newRow("serial") << QByteArray(R"("serial": 42)") << false << qint64(42) << QString();
        QTest::newRow("serial zero") << QByteArray(R"("serial": 0)") << false << qint64(0) << QString();
        // This is 2^53 - 1. JSON numbers are read as doubles, and up to here each integer has a
        // double of its own that no neighbour is rounded to.
        QTest::newRow("largest exact serial") << QByteArray(R"("serial": 9007199254740991)") << false
                                              << qint64(9007199254740991) << QString();
        // The parser rounds 2^53 + 1 to 2^53: neither may be taken as 2^53.
        QTest::newRow("serial 2^53") << QByteArray(R"("serial": 9007199254740992)") << true << qint64(-1)
                                     << QString();
        QTest::newRow("serial 2^53 + 1") << QByteArray(R"("serial": 9007199254740993)") << true << qint64(-1)
                                         << QString();
        QTest::newRow("serial as text") << QByteArray(R"("serial": "42")") << true << qint64(-1) << QString();
        QTest::newRow("fractional serial") << QByteArray(R"("serial": 4.5)") << true << qint64(-1) << QString();
        // -1 is also this table's mark for no serial, so the flag alone shows that the member was
        // there and refused.
        QTest::newRow("negative serial") << QByteArray(R"("serial": -1)") << true << qint64(-1) << QString();
        QTest::newRow("expires, Z") << QByteArray(R"("expires": "2026-12-31T18:00:00Z")") << false << qint64(-1)
                                    << QStringLiteral("2026-12-31T18:00:00.000Z");
        // +00:00 is accepted as UTC just like Z. The time is kept to the millisecond, so .123456
        // reads as .123.
        QTest::newRow("expires, fraction and +00:00") << QByteArray(R"("expires": "2026-12-31T18:00:00.123456+00:00")")
                                                      << false << qint64(-1) << QStringLiteral("2026-12-31T18:00:00.123Z");
        // This would be 10:00 UTC, but an offset other than zero is refused and not converted.
        QTest::newRow("expires in another zone") << QByteArray(R"("expires": "2026-12-31T18:00:00+08:00")") << true
                                                 << qint64(-1) << QString();
        QTest::newRow("expires without a zone") << QByteArray(R"("expires": "2026-12-31T18:00:00")") << true
                                                << qint64(-1) << QString();
        // An impossible date is refused and does not roll over into March.
        QTest::newRow("expires, no such day") << QByteArray(R"("expires": "2026-02-30T18:00:00Z")") << true
                                              << qint64(-1) << QString();
        QTest::newRow("expires as a number") << QByteArray(R"("expires": 1798740000)") << true << qint64(-1) << QString();
    }
    void freshnessReading()
    {
        QFETCH(QByteArray, members);
        QFETCH(bool, malformed);
        QFETCH(qint64, serial);
        QFETCH(QString, expires);
        // An empty `members` gives "{}", the manifest without policy members.
        const QJsonObject manifest = QJsonDocument::fromJson("{" + members + "}").object();
        const ManifestContent content = readManifestContent(manifest);
        QCOMPARE(content.freshnessMalformed, malformed);
        QCOMPARE(content.serial.value_or(-1), serial);
        // An invalid date and an absent one both compare as empty text.
        QCOMPARE(content.expires.isValid() ? content.expires.toString(Qt::ISODateWithMs) : QString(), expires);
        // Presence is what counts, not validity: a malformed serial or expiry still makes this
        // true.
        QCOMPARE(hasPolicyFields(manifest), !members.isEmpty());
    }

    // Uses no signing, so it runs with whichever key is built in. It checks the covered text and
    // the verdict when no policy signature is there.
    void policyLinesFollowTheSigningText()
    {
        QJsonObject manifest = unsignedManifest();
        // No policy members: nothing to cover beyond the first signature.
        QVERIFY(verifyPolicySignature(manifest));
        manifest.insert(QStringLiteral("serial"), 7);
        manifest.insert(QStringLiteral("expires"), QStringLiteral("2026-12-31T18:00:00Z"));
        // The share is written in hundredths of a percent, so 12.5 becomes 1250 and the text holds
        // no decimal fraction; the salt follows after a colon.
        manifest.insert(QStringLiteral("rollout"), QJsonObject{{QStringLiteral("percent"), 12.5}, {QStringLiteral("salt"), QStringLiteral("r1")}});
        QCOMPARE(policySigningText(manifest),
                 ::signingText(manifest) + QStringLiteral("\nserial:7\nexpires:2026-12-31T18:00:00Z\nrollout:1250:r1"));
        manifest.remove(QStringLiteral("expires"));
        manifest.remove(QStringLiteral("rollout"));
        // Once there are policy members, a missing one still leaves its line with an empty value.
        // Taking "expires" out of a signed manifest therefore changes the covered text.
        QCOMPARE(policySigningText(manifest), ::signingText(manifest) + QStringLiteral("\nserial:7\nexpires:\nrollout:"));
        // Policy members without the signature that covers them do not verify.
        QVERIFY(!verifyPolicySignature(manifest));
        // The connection number is covered only when present: older signatures still verify.
        manifest.insert(QStringLiteral("http1Connections"), 8);
        QCOMPARE(policySigningText(manifest),
                 ::signingText(manifest) + QStringLiteral("\nserial:7\nexpires:\nrollout:\nhttp1Connections:8"));
        // The connection number alone is enough to require the policy signature.
        QVERIFY(hasPolicyFields(QJsonObject{{QStringLiteral("http1Connections"), 8}}));
    }

    // Values that cannot be used read as 0, the same as an absent member, so a bad number falls
    // back to the client's own ceiling and does not reject the manifest.
    void http1ConnectionsReading_data()
    {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<int>("connections"); // 0: the client's own ceiling
        QTest::newRow("absent") << QByteArray() << 0;
        QTest::newRow("8") << QByteArray(R"("http1Connections": 8)") << 8;
        QTest::newRow("1") << QByteArray(R"("http1Connections": 1)") << 1;
        QTest::newRow("0") << QByteArray(R"("http1Connections": 0)") << 0;
        QTest::newRow("negative") << QByteArray(R"("http1Connections": -4)") << 0;
        // A fraction is not rounded to 7 or 8.
        QTest::newRow("fraction") << QByteArray(R"("http1Connections": 7.5)") << 0;
        QTest::newRow("text") << QByteArray(R"("http1Connections": "8")") << 0;
        // 1e300 does not fit an int; the reading stops at 1000000 before it is converted.
        QTest::newRow("huge") << QByteArray(R"("http1Connections": 1e300)") << 1000000;
    }
    void http1ConnectionsReading()
    {
        QFETCH(QByteArray, member);
        QFETCH(int, connections);
        const ManifestContent content = readManifestContent(QJsonDocument::fromJson("{" + member + "}").object());
        QCOMPARE(content.http1Connections, connections);
    }

    // The rows compare with a client at version 2.31 and have to move along when that version
    // does. Text that does not parse is never newer, so a damaged version cannot start an update.
    void isNewerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("newer");
        QTest::newRow("the same version") << QStringLiteral("2.31") << false;
        QTest::newRow("three parts") << QStringLiteral("2.31.0") << false;
        QTest::newRow("next minor") << QStringLiteral("2.32") << true;
        QTest::newRow("next major") << QStringLiteral("3.0") << true;
        // As numbers 100 is above 31; compared as text "100" would come before "31".
        QTest::newRow("minor 100 is numeric") << QStringLiteral("2.100") << true;
        // Leading zeros do not count: 031 equals 31 and is not newer, while 040 in the next row is
        // 40 and is.
        QTest::newRow("leading zero 031") << QStringLiteral("2.031") << false;
        QTest::newRow("leading zero 040") << QStringLiteral("2.040") << true;
        QTest::newRow("older minor") << QStringLiteral("2.30") << false;
        // The major part decides first; 99 against 31 is not looked at.
        QTest::newRow("older major, larger minor") << QStringLiteral("1.99") << false;
        QTest::newRow("second part empty") << QStringLiteral("2.") << false;
        QTest::newRow("first part empty") << QStringLiteral(".40") << false;
        QTest::newRow("letter before the major") << QStringLiteral("v2.40") << false;
        // Reading the digits and ignoring the letter would give 2.40, which is newer; the whole
        // part has to be a number.
        QTest::newRow("letter after the minor") << QStringLiteral("2.40a") << false;
        // Both parts are required: 3.0 above is newer, a bare 3 is not.
        QTest::newRow("one part") << QStringLiteral("3") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("negative minor") << QStringLiteral("2.-1") << false;
        // A number that overflows is refused, neither wrapped nor taken as very large.
        QTest::newRow("major beyond 32 bits") << QStringLiteral("99999999999.0") << false;
    }
    void isNewerVersion()
    {
        QFETCH(QString, version);
        QFETCH(bool, newer);
        QCOMPARE(::isNewerVersion(version), newer);
    }
};

QTEST_GUILESS_MAIN(TestUpdateManifest)
#include "tst_updatemanifest.moc"
