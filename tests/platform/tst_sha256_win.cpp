
/*
 * Checks the SHA-256 class against known digests, for input fed whole and in pieces, and for its
 * refusal to continue once finished. The cases go through digestOf(), which turns a failure into a
 * word that cannot equal a digest. A last case checks that the archive tool is the tar.exe of the
 * system folder, run with no environment entries of its own.
 */
#include <QObject>
#include <QTest>

#include "platform/ArchiveTool.h"
#include "platform/Sha256.h"

#include <windows.h>

#include <string>

namespace {

// High half of the byte first, so 0x0f becomes "0f" and the text is two characters per byte.
std::string hex(const platform::Sha256::Digest &digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Digest of the message fed in pieces of the given size (0: in one call).
std::string digestOf(const std::string &message, std::size_t piece = 0)
{
    platform::Sha256 hash;
    if (!hash.isValid())
        return "invalid";
    if (piece == 0) {
        hash.update(message.data(), message.size());
    } else {
        // The last piece is cut to what is left: 200000 bytes in pieces of 65536 end with one of
        // 3392.
        for (std::size_t at = 0; at < message.size(); at += piece)
            hash.update(message.data() + at, message.size() - at < piece ? message.size() - at : piece);
    }
    platform::Sha256::Digest digest{};
    return hash.finish(digest) ? hex(digest) : "failed";
}

} // namespace

class TstSha256Win : public QObject
{
    Q_OBJECT

private slots:
    void sha256KnownDigests();
    void sha256PiecesGiveTheSameDigest();
    void sha256EndsOnce();
    void archiveToolIsTheSystemTar();
};

void TstSha256Win::sha256KnownDigests()
{
    QVERIFY(digestOf("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QVERIFY(digestOf("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the padding and length no longer fit the first 64-byte block, so a second one is
    // needed.
    QVERIFY(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
              == "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    QVERIFY(digestOf(std::string(1000000, 'a'))
              == "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void TstSha256Win::sha256PiecesGiveTheSameDigest()
{
    std::string message;
    // The product stays below 1.6 billion and so fits an int.
    for (int i = 0; i < 200000; ++i)
        message += static_cast<char>((i * 7919) & 0xff);
    const std::string whole = digestOf(message);
    // Without this check, "invalid" or "failed" on both sides would count as equal digests below.
    QVERIFY(whole.size() == 64);
    QVERIFY(digestOf(message, 1) == whole);
    QVERIFY(digestOf(message, 65536) == whole);
    // One byte more than 64 KiB, so the pieces do not end on block boundaries.
    QVERIFY(digestOf(message, 65537) == whole);
}

void TstSha256Win::sha256EndsOnce()
{
    platform::Sha256 hash;
    QVERIFY(hash.isValid());
    platform::Sha256::Digest digest{};
    QVERIFY(hash.finish(digest));
    // After finish() both calls must report failure, not start a new digest silently.
    QVERIFY(!hash.update("x", 1));
    QVERIFY(!hash.finish(digest));
}

void TstSha256Win::archiveToolIsTheSystemTar()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    QVERIFY(length > 0);
    // The returned length leaves out the terminating null, so the folder can be built from it
    // directly.
    QVERIFY(platform::archiveToolProgram() == std::wstring(folder, length) + L"\\tar.exe");
    QVERIFY(platform::archiveToolEnvironment().empty());
}

QTEST_GUILESS_MAIN(TstSha256Win)
#include "tst_sha256_win.moc"
