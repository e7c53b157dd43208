/*
 * Publishes a small made-up installation with PublishTool and checks the manifest, the package,
 * the file store and the patches that come out. initTestCase makes one release 2.40 in a folder
 * that a local web service offers, and keeps its manifest as the shared baseline. Tests that need
 * other options publish again into folders of their own, so the baseline output stays as it was.
 * Signatures are checked with the client's own functions and, for policy and patches, with openssl
 * as well. Tests that depend on the key compiled into the build skip themselves when it is not the
 * test key.
 */
#include "tests/support/SourceTree.h"
#include "tests/support/TestFiles.h"
#include "tests/update/PublishTool.h"
#include "update/ManifestPatches.h"
#include "update/UpdateManifest.h"

#include "tests/support/VendorService.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lower-case hex, the form the manifest uses. The comparisons are on text, so the same digest in
// upper case would count as different.
QString sha256(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Every regular file below root (hidden ones included), relative path -> content.
QMap<QString, QByteArray> tree(const QString &root)
{
    // A QMap sorts by path, so two trees compare equal whatever order the file system lists them
    // in.
    QMap<QString, QByteArray> files;
    // Folders are not listed themselves, so an empty folder makes no difference to a comparison.
    // Hidden files are listed so that one leaking into a release shows up as an extra entry.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readFile(path));
    }
    return files;
}

// Blocking GET for the tests. A failed request can give an empty body, just like an empty file, so
// a caller that must tell them apart passes `error`.
QByteArray fetch(const QUrl &url, QNetworkReply::NetworkError *error = nullptr)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    // The spy is connected before the event loop runs again, so the signal cannot be missed. Its
    // wait() runs the loop that the transfer itself needs, for ten seconds at most.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(10000);
    if (error)
        *error = reply->error();
    const QByteArray body = reply->readAll();
    delete reply;
    return body;
}

// Takes the object by value and returns the changed copy, so a row can be built from m_manifest
// without altering it. An existing key is replaced.
QJsonObject withValue(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

// The same for one entry below "files". toObject() hands out a copy, so the changed object has to
// be put back into the manifest, or the change would be lost.
QJsonObject withFile(QJsonObject manifest, const QString &path, const QJsonValue &entry)
{
    QJsonObject files = manifest.value(QStringLiteral("files")).toObject();
    // An undefined entry stands for "take this path out", which lets a rename be written as a
    // removal followed by an insertion.
    if (entry.isUndefined())
        files.remove(path);
    else
        files.insert(path, entry);
    manifest.insert(QStringLiteral("files"), files);
    return manifest;
}

} // namespace

// Qt Test runs initTestCase first and each _data function before its test, so rows may be built
// from m_manifest and the other members set there. After that the tests treat these members as
// read-only, with m_current as the one exception.
class TestOtaPublish : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, so without bsdtar none of the tests below
        // run.
        if (QStandardPaths::findExecutable(QStringLiteral("bsdtar")).isEmpty())
            QSKIP("bsdtar (libarchive-tools) is not installed");
        QVERIFY(m_work.isValid());
        m_install = m_work.filePath(QStringLiteral("install"));
        // What the manifest, the store and the unpacked package must all hold. The names cover a
        // space, non-ASCII folders and files, and letters whose order depends on case: "B" sorts
        // before "a" by code point but after it alphabetically. One file is empty.
        m_installed = {
            {QStringLiteral("Orvex"), QByteArray("the program")},
            {QStringLiteral("plugins/a b.dll"), QByteArray(70000, 'x')},
            {QStringLiteral("说明/使用 手册.txt"), QByteArray("使用手册")},
            {QStringLiteral("empty.dat"), QByteArray()},
            {QStringLiteral("web/a.txt"), QByteArray("a")},
            {QStringLiteral("web/B.txt"), QByteArray("B")},
        };
        for (auto it = m_installed.cbegin(); it != m_installed.cend(); ++it)
            QVERIFY(writeFile(m_install + QLatin1Char('/') + it.key(), it.value()));
        // Hidden entries are not part of a release.
        QVERIFY(writeFile(m_install + QStringLiteral("/.secret"), "s"));
        // Here the folder is hidden, not the file in it, so leaving out hidden files alone would
        // still let "config" through.
        QVERIFY(writeFile(m_install + QStringLiteral("/.git/config"), "g"));

        // The service's root is "site" and the release goes to "site/download". m_base therefore
        // names the same folder as m_out, seen through HTTP.
        QVERIFY(QDir().mkpath(m_work.filePath(QStringLiteral("site"))));
        QVERIFY(m_service.start(m_work.filePath(QStringLiteral("site"))));
        m_out = m_work.filePath(QStringLiteral("site/download"));
        m_base = m_service.baseUrl() + QStringLiteral("/download/");
        // The program has to be named, because the tool looks for Orvex.exe otherwise and this
        // installation has a plain "Orvex". The output folder does not exist yet; a filled one
        // would be refused.
        QVERIFY2(PublishTool::publish(m_install, QStringLiteral("2.40"), m_base, m_out,
                                      {QStringLiteral("--program"), QStringLiteral("Orvex")}),
                 qPrintable(PublishTool::lastError()));
        // Read back from disk, so the tests see what was written. Unreadable JSON gives an empty
        // object, which the next check catches.
        m_manifest = QJsonDocument::fromJson(readFile(m_out + QStringLiteral("/velmora-ota.json"))).object();
        QVERIFY(!m_manifest.isEmpty());
    }

    void manifestDescribesTheRelease()
    {
        const QString zip = m_out + QStringLiteral("/velmora-ota-2.40.zip");
        QCOMPARE(m_manifest.value(QStringLiteral("version")).toString(), QStringLiteral("2.40"));
        QCOMPARE(m_manifest.value(QStringLiteral("url")).toString(), m_base + QStringLiteral("velmora-ota-2.40.zip"));
        QCOMPARE(m_manifest.value(QStringLiteral("otaBase")).toString(), m_base + QStringLiteral("files/"));
        QCOMPARE(m_manifest.value(QStringLiteral("sha256")).toString(), sha256(readFile(zip)));
        QCOMPARE(m_manifest.value(QStringLiteral("size")).toInteger(), QFileInfo(zip).size());
        QCOMPARE(m_manifest.value(QStringLiteral("sigAlgo")).toString(), QStringLiteral("RS256"));

        // Goes through the reader from UpdateManifest.h instead of picking the JSON apart, so the
        // format written and the format read are tested together.
        const ManifestFiles files = readManifestFiles(m_manifest);
        // Equal counts here and every expected path found below mean that the two sets are the
        // same. A hidden file in the manifest would already fail on the count.
        QCOMPARE(QStringList(files.keys()).size(), m_installed.size());
        for (auto it = m_installed.cbegin(); it != m_installed.cend(); ++it) {
            QVERIFY2(files.contains(it.key()), qPrintable(it.key()));
            QCOMPARE(files.value(it.key()).size, qint64(it.value().size()));
            QCOMPARE(files.value(it.key()).sha256, sha256(it.value()));
        }
    }

    void roundTripVerifiesWithTheClientsCode()
    {
        // verifyManifest checks against the key built into the client code. With another key
        // there, a correct signature by the test key would be rejected and the test would fail for
        // no fault in the tool.
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QVERIFY(verifyManifest(m_manifest));
        // What the client receives is the file as written, not the tool's object.
        QVERIFY(verifyManifest(parseManifest(fetch(QUrl(m_base + QStringLiteral("velmora-ota.json"))))));
    }

    void packageAndStoreAsTheClientFetchesThem()
    {
        const QByteArray package = fetch(QUrl(m_manifest.value(QStringLiteral("url")).toString()));
        QCOMPARE(sha256(package), m_manifest.value(QStringLiteral("sha256")).toString());
        // The client's fall-back address when the delta is too large: plain text concatenation.
        const QString otaBase = m_manifest.value(QStringLiteral("otaBase")).toString();
        // otaBase ends in "files/", so the "../" leads back to the folder above the store, where
        // the package lies. This works only while the store sits directly beside the package.
        const QByteArray fallback = fetch(QUrl(otaBase + QStringLiteral("../velmora-ota-2.40.zip"), QUrl::TolerantMode));
        QCOMPARE(fallback, package);

        for (auto it = m_installed.cbegin(); it != m_installed.cend(); ++it) {
            // The slash is exempt from encoding because it separates folders. "plugins/a b.dll"
            // becomes "plugins/a%20b.dll", and the non-ASCII names become their percent-encoded
            // UTF-8 bytes.
            const QString url = otaBase + QString::fromLatin1(QUrl::toPercentEncoding(it.key(), "/"));
            // Starts as an error so that success must be reported by fetch(). For empty.dat the
            // body proves nothing, as a failed request may return the same empty bytes.
            QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
            QCOMPARE(fetch(QUrl(url, QUrl::TolerantMode), &error), it.value());
            QCOMPARE(error, QNetworkReply::NoError);
        }
        // The loop shows that nothing is missing from the store. Comparing the whole tree also
        // shows that nothing extra is in it.
        QCOMPARE(tree(m_out + QStringLiteral("/files")), m_installed);
    }

    void packageUnpacksToTheInstallation()
    {
        QTemporaryDir unpacked;
        QProcess tar;
        // In the C locale bsdtar skips names it cannot convert, as the non-ASCII ones here.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // Has to come before start(), since a process takes its environment when it is launched.
        tar.setProcessEnvironment(environment);
        tar.start(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), m_out + QStringLiteral("/velmora-ota-2.40.zip"),
                                             QStringLiteral("-C"), unpacked.path()});
        // Also false when bsdtar could not be started, so the exit code below belongs to a process
        // that really ran to its end.
        QVERIFY(tar.waitForFinished(60000));
        QCOMPARE(tar.exitCode(), 0);
        QCOMPARE(tree(unpacked.path()), m_installed); // the program at the top, nothing hidden
    }

    // Each row changes one thing in the signed manifest and leaves the old signature in place,
    // apart from the last row, which signs anew.
    void tamperedManifestIsRejected_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        const QJsonObject &m = m_manifest;
        const QString dll = QStringLiteral("plugins/a b.dll");
        const QJsonObject dllEntry = m.value(QStringLiteral("files")).toObject().value(dll).toObject();
        const QJsonObject programEntry = m.value(QStringLiteral("files")).toObject().value(QStringLiteral("Orvex")).toObject();

        QTest::newRow("version") << withValue(m, QStringLiteral("version"), QStringLiteral("2.41"));
        QTest::newRow("url") << withValue(m, QStringLiteral("url"), QStringLiteral("https://evil.example/p.zip"));
        // The upper-case digest means the same bytes, yet it must be rejected: the signature
        // covers the text as written, not its meaning.
        QTest::newRow("sha256 case") << withValue(m, QStringLiteral("sha256"), m.value(QStringLiteral("sha256")).toString().toUpper());
        QTest::newRow("size") << withValue(m, QStringLiteral("size"), m.value(QStringLiteral("size")).toInteger() + 1);
        QTest::newRow("otaBase") << withValue(m, QStringLiteral("otaBase"), QStringLiteral("https://evil.example/"));
        QTest::newRow("file size") << withFile(m, dll, withValue(dllEntry, QStringLiteral("size"), 69999));
        QTest::newRow("file digest") << withFile(m, dll, withValue(dllEntry, QStringLiteral("sha256"), QString(64, QLatin1Char('0'))));
        QTest::newRow("file added") << withFile(m, QStringLiteral("evil.dll"), dllEntry);
        // The undefined value makes withFile() drop the path. Even an empty file must not vanish
        // unnoticed.
        QTest::newRow("file removed") << withFile(m, QStringLiteral("empty.dat"), QJsonValue::Undefined);
        QTest::newRow("file renamed") << withFile(withFile(m, dll, QJsonValue::Undefined), QStringLiteral("plugins/a_b.dll"), dllEntry);
        // The paths and the entries are all still there and only their pairing differs. A
        // signature over the names and the digests separately would not notice this.
        QTest::newRow("files reordered: two paths swap entries")
            << withFile(withFile(m, dll, programEntry), QStringLiteral("Orvex"), dllEntry);
        QTest::newRow("files emptied") << withValue(m, QStringLiteral("files"), QJsonObject());
        // The content is untouched and the signature fits it, but it comes from a key the client
        // does not know.
        QTest::newRow("signed again with another key") << PublishTool::sign(m, PublishTool::otherKey());
    }
    void tamperedManifestIsRejected()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QFETCH(QJsonObject, manifest);
        // Guards the result: an empty object, as from a failed signing, would be rejected too, but
        // for the wrong reason.
        QVERIFY(!manifest.isEmpty());
        // A row that happened to change nothing would test nothing, so the change itself is
        // checked first.
        QVERIFY(manifest != m_manifest);
        QVERIFY(!verifyManifest(manifest));
    }

    // Every row must end in exit code 1 with the given message. The message is what shows that the
    // intended check refused, and not another one that came first.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString key = PublishTool::testKey();
        // Shared by most rows. Since a refusal must not create it, each row finds it absent again.
        const QString out = m_work.filePath(QStringLiteral("refused"));
        const QStringList common{QStringLiteral("--install"), m_install, QStringLiteral("--package-base"), m_base,
                                 QStringLiteral("--out"), out};
        const QStringList program{QStringLiteral("--program"), QStringLiteral("Orvex")};
        const QStringList v240{QStringLiteral("--version"), QStringLiteral("2.40")};
        QTest::newRow("1024-bit key") << common + v240 + program + QStringList{QStringLiteral("--key"), PublishTool::shortKey()}
                                      << QStringLiteral("not a 2048-bit RSA key");
        QTest::newRow("public key as --key")
            << common + v240 + program
                   + QStringList{QStringLiteral("--key"), sourceTreePath(QStringLiteral("tests/fixtures/keys/manifest-test-public.pem"))}
            << QStringLiteral("holds no private key");
        QTest::newRow("version of three parts")
            << common + program + QStringList{QStringLiteral("--version"), QStringLiteral("2.40.1"), QStringLiteral("--key"), key}
            << QStringLiteral("not two decimal parts");
        QTest::newRow("version naming a folder")
            << common + program + QStringList{QStringLiteral("--version"), QStringLiteral("../2.40"), QStringLiteral("--key"), key}
            << QStringLiteral("not two decimal parts");
        // Leaves out --program, so the default name Orvex.exe is looked for, which this
        // installation does not have.
        QTest::newRow("main program missing") << common + v240 + QStringList{QStringLiteral("--key"), key}
                                              << QStringLiteral("has no Orvex.exe at its top level");
        QTest::newRow("output inside the installation")
            << QStringList{QStringLiteral("--install"), m_install, QStringLiteral("--package-base"), m_base,
                           QStringLiteral("--out"), m_install + QStringLiteral("/out"), QStringLiteral("--key"), key}
                   + v240 + program
            << QStringLiteral("must not lie inside");
        // Complete and valid by itself, so a refusal in the rows built on it comes from the option
        // added at the end.
        const QStringList ok = common + v240 + program + QStringList{QStringLiteral("--key"), key};
        QTest::newRow("rollout above 100") << ok + QStringList{QStringLiteral("--rollout"), QStringLiteral("101")}
                                           << QStringLiteral("--rollout 101 is not a percentage");
        QTest::newRow("rollout finer than a hundredth")
            << ok + QStringList{QStringLiteral("--rollout"), QStringLiteral("0.001")} << QStringLiteral("is not a percentage");
        QTest::newRow("rollout not a number") << ok + QStringList{QStringLiteral("--rollout"), QStringLiteral("half")}
                                              << QStringLiteral("is not a percentage");
        // A colon with nothing after it is refused, while leaving out the colon as well is
        // accepted and makes the version the salt, as policyOptions shows.
        QTest::newRow("partial rollout with an empty salt")
            << ok + QStringList{QStringLiteral("--rollout"), QStringLiteral("10:")} << QStringLiteral("is not a percentage");
        QTest::newRow("expiry with an offset") << ok + QStringList{QStringLiteral("--expires"), QStringLiteral("2027-01-01T00:00:00+08:00")}
                                               << QStringLiteral("is neither RFC 3339 in UTC");
        QTest::newRow("expiry without a zone") << ok + QStringList{QStringLiteral("--expires"), QStringLiteral("2027-01-01T00:00:00")}
                                               << QStringLiteral("is neither RFC 3339 in UTC");
        QTest::newRow("negative serial") << ok + QStringList{QStringLiteral("--serial"), QStringLiteral("-1")}
                                         << QStringLiteral("is not a whole number");
        // This is 2^53 + 1. A JSON number read as a double would turn it into 2^53, so the signed
        // value and the value read could differ.
        QTest::newRow("serial beyond a JSON number's exact range")
            << ok + QStringList{QStringLiteral("--serial"), QStringLiteral("9007199254740993")}
            << QStringLiteral("is not a whole number");
        // 2^53 fits a double exactly, but 2^53 + 1 rounds to the same double, so a reader could
        // not tell the two apart.
        QTest::newRow("serial 2^53, which clients refuse")
            << ok + QStringList{QStringLiteral("--serial"), QStringLiteral("9007199254740992")}
            << QStringLiteral("is not a whole number");
        // Uses the folder initTestCase has filled. The comparison at the end of refusals() shows
        // that its files survive the attempt.
        QTest::newRow("output folder not empty")
            << QStringList{QStringLiteral("--install"), m_install, QStringLiteral("--package-base"), m_base,
                           QStringLiteral("--out"), m_out, QStringLiteral("--key"), key}
                   + v240 + program
            << QStringLiteral("is not empty");
    }
    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        // Taken before the run, so that a refusal that first deletes or rewrites something in the
        // published release is caught.
        const QMap<QString, QByteArray> before = tree(m_out);
        QCOMPARE(PublishTool::run(arguments), 1);
        QVERIFY2(PublishTool::lastError().contains(message), qPrintable(PublishTool::lastError()));
        // Nothing may be left behind, not even an empty folder.
        QVERIFY(!QFileInfo::exists(m_work.filePath(QStringLiteral("refused"))));
        QVERIFY(!QFileInfo::exists(m_install + QStringLiteral("/out")));
        QCOMPARE(tree(m_out), before);
    }

    // The members that steer the release, each under the second signature, while the
    // first one stays what a 2.31 client verifies.
    void policyOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("rollout"); // the member as compact JSON; empty: absent
        QTest::addColumn<QString>("expires");
        QTest::addColumn<qint64>("serial"); // -1: absent
        QTest::newRow("all three") << QStringList{QStringLiteral("--rollout"), QStringLiteral("10:2.40-r1"),
                                                  QStringLiteral("--expires"), QStringLiteral("2099-06-30T12:00:00Z"),
                                                  QStringLiteral("--serial"), QStringLiteral("202612190900")}
                                   << QStringLiteral(R"({"percent":10,"salt":"2.40-r1"})")
                                   << QStringLiteral("2099-06-30T12:00:00Z") << qint64(202612190900);
        // "12.5" has no colon, so the salt becomes the version, 2.40. The fraction must reach the
        // manifest unrounded.
        QTest::newRow("salt defaults to the version")
            << QStringList{QStringLiteral("--rollout"), QStringLiteral("12.5")}
            << QStringLiteral(R"({"percent":12.5,"salt":"2.40"})") << QString() << qint64(-1);
        // Zero per cent is a value of its own and has to be written out. Were it taken for "not
        // given", the member would be missing.
        QTest::newRow("halt") << QStringList{QStringLiteral("--rollout"), QStringLiteral("0")}
                              << QStringLiteral(R"({"percent":0,"salt":"2.40"})") << QString() << qint64(-1);
        // Serial 0 must be written as well, which is why -1 and not 0 marks an absent serial in
        // this table.
        QTest::newRow("serial alone") << QStringList{QStringLiteral("--serial"), QStringLiteral("0")} << QString()
                                      << QString() << qint64(0);
    }
    void policyOptions()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QFETCH(QStringList, options);
        QFETCH(QString, rollout);
        QFETCH(QString, expires);
        QFETCH(qint64, serial);
        QTemporaryDir out;
        QVERIFY2(PublishTool::publish(m_install, QStringLiteral("2.40"), m_base, out.filePath(QStringLiteral("o")),
                                      QStringList{QStringLiteral("--program"), QStringLiteral("Orvex")} + options),
                 qPrintable(PublishTool::lastError()));
        const QJsonObject manifest =
            QJsonDocument::fromJson(readFile(out.filePath(QStringLiteral("o/velmora-ota.json")))).object();
        const QJsonValue rolloutMember = manifest.value(QLatin1String("rollout"));
        // Compared as text, so the numbers must be written in the expected form too. A QJsonObject
        // keeps its keys sorted, which puts "percent" before "salt" in each row.
        QCOMPARE(rolloutMember.isUndefined() ? QString()
                                             : QString::fromUtf8(QJsonDocument(rolloutMember.toObject()).toJson(QJsonDocument::Compact)),
                 rollout);
        QCOMPARE(manifest.value(QLatin1String("expires")).toString(), expires);
        const QJsonValue serialMember = manifest.value(QLatin1String("serial"));
        // toInteger() gives 0 for a missing member, the same as for a real serial 0, so absence is
        // tested first.
        QCOMPARE(serialMember.isUndefined() ? qint64(-1) : serialMember.toInteger(), serial);

        // Both signatures check out with openssl, independently of the client's code: the
        // first over exactly the text a 2.31 client builds (no policy lines), the second
        // over that text and the policy lines.
        const QString legacyText = signingText(manifest);
        QVERIFY(!legacyText.contains(QLatin1String("serial:")));
        QVERIFY(PublishTool::opensslVerifies(legacyText.toUtf8(), manifest.value(QLatin1String("signature")).toString()));
        const QString policyText = policySigningText(manifest);
        QVERIFY(policyText.startsWith(legacyText + QLatin1Char('\n')));
        // Three more lines in every row, although "serial alone" sets just one member. An absent
        // member thus keeps its line in the signed text, and adding or removing one cannot go
        // unnoticed.
        QCOMPARE(policyText.count(QLatin1Char('\n')), legacyText.count(QLatin1Char('\n')) + 3);
        QVERIFY(PublishTool::opensslVerifies(policyText.toUtf8(),
                                             manifest.value(QLatin1String("policySignature")).toString()));
        QVERIFY(verifyManifest(manifest));
        QVERIFY(verifyPolicySignature(manifest));
    }

    void relativeExpiry()
    {
        QTemporaryDir out;
        // "+2d" is 48 * 3600 = 172800 seconds. The bound is one second lower because a timestamp
        // in whole seconds loses the fraction: published at 12:00:00.9, the expiry may read
        // 12:00:00 two days later.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(48 * 3600 - 1);
        QVERIFY2(PublishTool::publish(m_install, QStringLiteral("2.40"), m_base, out.filePath(QStringLiteral("o")),
                                      {QStringLiteral("--program"), QStringLiteral("Orvex"), QStringLiteral("--expires"),
                                       QStringLiteral("+2d")}),
                 qPrintable(PublishTool::lastError()));
        // Taken after the run and without slack, since dropping the fraction can only make the
        // expiry earlier.
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(48 * 3600);
        const QString text = QJsonDocument::fromJson(readFile(out.filePath(QStringLiteral("o/velmora-ota.json"))))
                                 .object()
                                 .value(QLatin1String("expires"))
                                 .toString();
        const QDateTime expires = parseUtcTimestamp(text);
        QVERIFY2(expires.isValid() && expires >= before && expires <= after, qPrintable(text));
    }

    void signingAHandWrittenManifestWithPolicy()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QJsonObject manifest = m_manifest;
        manifest.insert(QStringLiteral("serial"), 3);
        // A value that cannot verify, so the check of the policy signature below passes only if
        // sign() has put a new one in its place.
        manifest.insert(QStringLiteral("policySignature"), QStringLiteral("c3RhbGU=")); // replaced
        const QJsonObject signedManifest = PublishTool::sign(manifest);
        QVERIFY2(!signedManifest.isEmpty(), qPrintable(PublishTool::lastError()));
        QVERIFY(verifyManifest(signedManifest));
        QVERIFY(verifyPolicySignature(signedManifest));
        // Without policy members there is no second signature.
        QJsonObject plain = m_manifest;
        // With neither rollout, expires nor serial present, sign() has to take the leftover
        // signature out, not just refrain from adding one.
        plain.insert(QStringLiteral("policySignature"), QStringLiteral("c3RhbGU="));
        QVERIFY(!PublishTool::sign(plain).contains(QLatin1String("policySignature")));
    }

    // Patches against earlier releases: kept only below the share of the file, one per
    // earlier file, and the bytes a client of each release fetches printed.
    void patchesFromEarlierReleases_data()
    {
        QTest::addColumn<QByteArray>("earlierA");
        QTest::addColumn<QByteArray>("earlierB");
        QTest::addColumn<int>("patches");
        QTest::addColumn<QString>("share");
        // Computed from the index instead of drawn at random, so the new release is the same in
        // every run.
        QByteArray current(200000, Qt::Uninitialized);
        // i * 7919 stays below 1.6 thousand million and fits an int. The square reaches 4 * 10^10
        // and does not, hence the qint64.
        for (int i = 0; i < current.size(); ++i)
            current[i] = char((i * 7919) ^ (i >> 5) ^ (qint64(i) * i >> 11));
        QByteArray slightly = current;
        slightly[1000] = 'x';
        // Differs from `slightly` in one further byte, which gives it a digest of its own and so a
        // patch of its own.
        QByteArray other = slightly;
        other[150000] = 'y';
        QByteArray unrelated(current.size(), Qt::Uninitialized);
        for (int i = 0; i < unrelated.size(); ++i)
            unrelated[i] = char(QRandomGenerator::global()->generate());
        QTest::newRow("two earlier releases, a patch from each") << slightly << other << 2 << QStringLiteral("50");
        // Both folders hold the same bytes, so both patches would have the same "from" digest and
        // the same file name. One entry must serve both.
        QTest::newRow("the same earlier file twice, one patch") << slightly << slightly << 1 << QStringLiteral("50");
        // Random bytes have nothing in common with the new file, so a patch has to carry nearly
        // all 200000 of them, far above the limit of 100000.
        QTest::newRow("patch larger than the share: none kept") << unrelated << unrelated << 0 << QStringLiteral("50");
        QByteArray scattered = current; // a patch of several per cent
        // Replaces 200000 / 40 = 5000 bytes with random ones. A patch must carry these, which is
        // more than 1 % (2000 bytes) but well below 50 % (100000 bytes), so the same content
        // serves the two rows on the share.
        for (int i = 0; i < scattered.size(); i += 40)
            scattered[i] = char(QRandomGenerator::global()->generate());
        QTest::newRow("a share of 1 %: none kept") << scattered << scattered << 0 << QStringLiteral("1");
        QTest::newRow("a share of 50 %: kept") << scattered << scattered << 1 << QStringLiteral("50");
        // The new content is the same for all rows, so it is handed to the test through a member
        // instead of a column. It is set here because this function runs before the first row.
        m_current = current;
    }
    void patchesFromEarlierReleases()
    {
        QFETCH(QByteArray, earlierA);
        QFETCH(QByteArray, earlierB);
        QFETCH(int, patches);
        QFETCH(QString, share);
        QTemporaryDir work;
        const QString file = QStringLiteral("lib/big.bin");
        // The program is the same in all three folders, so lib/big.bin is the one file that
        // changes between the releases. The report lines checked below count on this.
        for (const auto &[dir, content] : {std::pair{QStringLiteral("new"), m_current}, std::pair{QStringLiteral("a"), earlierA},
                                           std::pair{QStringLiteral("b"), earlierB}}) {
            QVERIFY(writeFile(work.filePath(dir + QStringLiteral("/Orvex")), "the program"));
            QVERIFY(writeFile(work.filePath(dir + QLatin1Char('/') + file), content));
        }
        QVERIFY2(PublishTool::publish(work.filePath(QStringLiteral("new")), QStringLiteral("2.40"), m_base,
                                      work.filePath(QStringLiteral("o")),
                                      {QStringLiteral("--program"), QStringLiteral("Orvex"), QStringLiteral("--previous"),
                                       work.filePath(QStringLiteral("a")), QStringLiteral("--previous"),
                                       work.filePath(QStringLiteral("b")), QStringLiteral("--patch-share"), share}),
                 qPrintable(PublishTool::lastError()));
        const QJsonObject manifest = QJsonDocument::fromJson(readFile(work.filePath(QStringLiteral("o/velmora-ota.json")))).object();
        const QJsonArray offered = manifest.value(QLatin1String("files")).toObject().value(file).toObject()
                                       .value(QLatin1String("patches")).toArray();
        // A file without patches may lack the member altogether; that reads as an empty array and
        // so as 0.
        QCOMPARE(offered.size(), patches);
        const QStringList stored = QDir(work.filePath(QStringLiteral("o/patches"))).entryList(QDir::Files);
        // The folder must hold exactly the patches on offer, so one found too large may not be
        // left lying there. A folder that does not exist lists as empty.
        QCOMPARE(stored.size(), patches);
        for (const QJsonValue &value : offered) {
            const QJsonObject patch = value.toObject();
            // A patch is named after two digests, that of the file it starts from and that of the
            // file it makes. The manifest entry gives the first, and the second is the new file's
            // own.
            const QByteArray content = readFile(work.filePath(QStringLiteral("o/patches/"))
                                                + ManifestPatches::patchFileName(patch.value(QLatin1String("from")).toString(),
                                                                                 sha256(m_current)));
            QCOMPARE(patch.value(QLatin1String("size")).toInteger(), qint64(content.size()));
            QCOMPARE(patch.value(QLatin1String("sha256")).toString(), sha256(content));
            // Strictly below the share: at 50 the right side is 200000 * 50, so a patch may have
            // at most 99999 bytes.
            QVERIFY(content.size() * 100 < m_current.size() * share.toInt());
            QVERIFY(patch.value(QLatin1String("from")).toString() == sha256(earlierA)
                    || patch.value(QLatin1String("from")).toString() == sha256(earlierB));
        }
        // One report line per earlier release, with what its clients fetch.
        const QStringList report = PublishTool::lastOutput().split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QStringLiteral("from "));
        // Two lines even when both earlier releases are identical, since the report goes by
        // release and not by patch.
        QCOMPARE(report.size(), 2);
        // At most 1, even in the row with two patches: a client of one release has one earlier
        // file and can use one of them.
        for (const QString &line : report)
            QVERIFY2(line.contains(QStringLiteral("1 changed files, %1 with a patch").arg(patches ? 1 : 0)), qPrintable(line));

        // What a client that knows no patches checks still holds: the first signature, over
        // a signing text without patch lines. The patch lines have their own signature.
        const QString legacyText = signingText(manifest);
        QVERIFY(!legacyText.contains(QLatin1String("\np:")));
        QVERIFY(PublishTool::opensslVerifies(legacyText.toUtf8(), manifest.value(QLatin1String("signature")).toString()));
        QVERIFY(verifyManifest(manifest));
        // Without patches there is no patch text to compare and no patch signature to verify.
        if (patches == 0)
            return;
        const QString patchText = ManifestPatches::patchSigningText(manifest);
        // The patch text repeats the whole legacy text, then gives the base address and the patch
        // lines. The second signature thereby ties the patches to this one release.
        QVERIFY(patchText.startsWith(legacyText + QStringLiteral("\npatchBase:") + m_base + QStringLiteral("patches/\np:")));
        QVERIFY(PublishTool::opensslVerifies(patchText.toUtf8(), manifest.value(QLatin1String("patchSignature")).toString()));
        QCOMPARE(ManifestPatches::read(manifest).value(file).size(), patches);
    }

    // A patch member changed after signing: the patches go unused, the manifest does not.
    void tamperedPatchesAreIgnored_data()
    {
        QTest::addColumn<QString>("member");
        QTest::newRow("size") << QStringLiteral("size");
        QTest::newRow("from") << QStringLiteral("from");
        QTest::newRow("patchBase") << QStringLiteral("patchBase");
        QTest::newRow("patchSignature removed") << QStringLiteral("patchSignature");
    }
    void tamperedPatchesAreIgnored()
    {
        QFETCH(QString, member);
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        // Starts from the baseline, which has no patches, and adds one by hand. The digests are
        // made up but have the right length; no patch is fetched or applied here.
        QJsonObject manifest = m_manifest;
        QJsonObject files = manifest.value(QLatin1String("files")).toObject();
        QJsonObject entry = files.value(QStringLiteral("plugins/a b.dll")).toObject();
        entry.insert(QStringLiteral("patches"),
                     QJsonArray{QJsonObject{{QStringLiteral("from"), QString(64, QLatin1Char('a'))},
                                            {QStringLiteral("size"), 100},
                                            {QStringLiteral("sha256"), QString(64, QLatin1Char('b'))}}});
        files.insert(QStringLiteral("plugins/a b.dll"), entry);
        manifest.insert(QStringLiteral("files"), files);
        manifest.insert(QStringLiteral("patchBase"), m_base + QStringLiteral("patches/"));
        // Signed anew after the patch was added, so the patch signature covers it until the change
        // further down.
        QJsonObject signedManifest = PublishTool::sign(manifest);
        QVERIFY2(!signedManifest.isEmpty(), qPrintable(PublishTool::lastError()));
        // The patch is accepted before anything is changed. Without this check, the empty result
        // at the end could have some other cause.
        QCOMPARE(ManifestPatches::read(signedManifest).size(), 1);
        // Adding patches leaves the first signature's text as it was, which is why a changed patch
        // cannot invalidate the manifest.
        QCOMPARE(signingText(signedManifest), signingText(m_manifest));

        // These two sit at the top level of the manifest, while "size" and "from" are inside the
        // patch entry, three levels down.
        if (member == QLatin1String("patchBase") || member == QLatin1String("patchSignature")) {
            if (member == QLatin1String("patchBase"))
                signedManifest.insert(member, QStringLiteral("https://elsewhere.example/"));
            else
                signedManifest.remove(member);
        } else {
            QJsonObject tamperedFiles = signedManifest.value(QLatin1String("files")).toObject();
            QJsonObject tampered = tamperedFiles.value(QStringLiteral("plugins/a b.dll")).toObject();
            QJsonObject patch = tampered.value(QLatin1String("patches")).toArray().first().toObject();
            // Both new values are well formed, 101 for 100 and another 64 hex digits, so only the
            // signature can give the change away.
            patch.insert(member, member == QLatin1String("size") ? QJsonValue(101) : QJsonValue(QString(64, QLatin1Char('c'))));
            tampered.insert(QStringLiteral("patches"), QJsonArray{patch});
            tamperedFiles.insert(QStringLiteral("plugins/a b.dll"), tampered);
            signedManifest.insert(QStringLiteral("files"), tamperedFiles);
        }
        // The update itself must go on: the manifest still verifies, while both ways of reading it
        // report no patches.
        QVERIFY(verifyManifest(signedManifest));
        QVERIFY(ManifestPatches::read(signedManifest).isEmpty());
        QVERIFY(readManifestContent(signedManifest).patches.isEmpty());
    }

    // Characters that separate fields or lines in the texts built from file names, or folders on
    // another system.
    void namesThatCannotBePublished_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("delta separator") << QStringLiteral("a|b.dll");
        QTest::newRow("signed-text separator") << QStringLiteral("plugins/a:b.dll");
        QTest::newRow("line feed") << QStringLiteral("read\nme.txt");
        QTest::newRow("backslash") << QStringLiteral("win\\path.dll");
    }
    void namesThatCannotBePublished()
    {
        QFETCH(QString, name);
#ifdef Q_OS_WIN
        // A Windows file name holds no "|" or line feed, and a backslash separates folders.
        if (name.contains(QLatin1Char('|')) || name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\\')))
            QSKIP("a Windows file name cannot hold this character");
#endif
        QTemporaryDir install;
        // Has the default program name, so publishing without --program gets past that check and
        // the refusal can only be about the other file.
        QVERIFY(writeFile(install.filePath(QStringLiteral("Orvex.exe")), "p"));
        QVERIFY(writeFile(install.filePath(name), "x"));
        const QString out = m_work.filePath(QStringLiteral("unpublishable"));
        QVERIFY(!PublishTool::publish(install.path(), QStringLiteral("2.40"), m_base, out));
        // The message has to contain the offending name, so that the file can be found in a large
        // installation.
        QVERIFY2(PublishTool::lastError().contains(name), qPrintable(PublishTool::lastError()));
        QVERIFY(!QFileInfo::exists(out));
    }

    void warnings_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("warning"); // empty: none
        QTest::newRow("store beside the package, built-in key") << QStringList() << PublishTool::testKey() << QString();
        // From a store ending in "a/b/", the client's "../" leads to "a/", which is not where the
        // package is published. The option is legal, so this is a warning and no refusal.
        QTest::newRow("store elsewhere: the fall-back misses the package")
            << QStringList{QStringLiteral("--store-base"), QStringLiteral("https://cdn.quillon.example/a/b/")}
            << PublishTool::testKey() << QStringLiteral("fall-back package address");
        QTest::newRow("key other than the built-in one")
            << QStringList() << PublishTool::otherKey() << QStringLiteral("not the one compiled into this build");
    }
    void warnings()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QFETCH(QStringList, extra);
        QFETCH(QString, key);
        QFETCH(QString, warning);
        QTemporaryDir out;
        // Leaves the tool to create the output folder itself. The QTemporaryDir object still knows
        // the path and removes what was written there when the test ends.
        QVERIFY(QDir(out.path()).removeRecursively());
        // Exit code 0 is expected in all rows, those with a warning included: a warning must not
        // stop a release.
        QCOMPARE(PublishTool::run(QStringList{QStringLiteral("--install"), m_install, QStringLiteral("--version"),
                                              QStringLiteral("2.41"), QStringLiteral("--package-base"), m_base,
                                              QStringLiteral("--key"), key, QStringLiteral("--out"), out.path(),
                                              QStringLiteral("--program"), QStringLiteral("Orvex")}
                                  + extra),
                 0);
        // Without a cause for a warning the tool has to stay silent, so any output at all fails
        // the row.
        if (warning.isEmpty())
            QCOMPARE(PublishTool::lastOutput(), QString());
        else
            QVERIFY2(PublishTool::lastOutput().startsWith(QStringLiteral("ota-publish: warning: "))
                         && PublishTool::lastOutput().contains(warning),
                     qPrintable(PublishTool::lastOutput()));
    }

private:
    // Declared before the service and so destroyed after it: the folder being served outlives the
    // server.
    QTemporaryDir m_work;
    VendorService m_service;
    QString m_install;
    QString m_out;
    // Ends in a slash, because the tests append file and folder names to it as plain text.
    QString m_base;
    QByteArray m_current;
    // Path and content of each file that belongs to the release. The hidden files written beside
    // them are left out on purpose.
    QMap<QString, QByteArray> m_installed;
    // The signed manifest as read from disk. Tests change copies of it, as later ones rely on its
    // signature still being valid.
    QJsonObject m_manifest;
};

// Needs no display, but provides the application object and event loop without which the network
// requests would not run.
QTEST_GUILESS_MAIN(TestOtaPublish)
#include "tst_otapublish.moc"
