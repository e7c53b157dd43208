/*
 * Converts between bytes and base64 held as UTF-16 text. One alphabet string drives both ways: the
 * encoder indexes it, the decoder looks characters up in a reverse table built from it at compile
 * time. Both allocate their output up front and write through raw pointers, so the size formulas
 * must cover the longest possible result.
 */
#include "core/ChunkBase64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable
{
    signed char value[256];
    constexpr DecodeTable()
        : value()
    {
        // -1 marks a byte outside the alphabet. Being negative, it still shows after the decoder
        // ORs four values together.
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;

} // namespace

QString encodeChunkBase64(const QByteArray &bytes)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    QString text((size + 2) / 3 * 4, Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(text.data());
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const quint32 v = quint32(in[i]) << 16 | quint32(in[i + 1]) << 8 | in[i + 2];
        out[0] = char16_t(kAlphabet[v >> 18]);
        out[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        out[2] = char16_t(kAlphabet[(v >> 6) & 63]);
        out[3] = char16_t(kAlphabet[v & 63]);
    }
    // One or two bytes are left, and missing ones count as zero bits: the single byte 0x4d gives
    // "TQ==".
    if (i < size) {
        const quint32 v = quint32(in[i]) << 16 | (i + 1 < size ? quint32(in[i + 1]) << 8 : 0);
        out[0] = char16_t(kAlphabet[v >> 18]);
        out[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        out[2] = i + 1 < size ? char16_t(kAlphabet[(v >> 6) & 63]) : u'=';
        out[3] = u'=';
    }
    return text;
}

QByteArray decodeChunkBase64(const QString &text)
{
    const auto *in = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    // Room for the longest result: 7 characters reserve 7 / 4 * 3 + 3 = 6 bytes and fill at most
    // 5.
    QByteArray bytes(size / 4 * 3 + 3, Qt::Uninitialized);
    char *out = bytes.data();
    quint32 pending = 0;
    int bits = 0;
    qsizetype i = 0;
    while (i < size) {
        // Four characters at once, only while no bits are pending; otherwise the three new bytes
        // would overtake them. The OR is below 0x100 only if each character is, which keeps the
        // table index in range.
        if (bits == 0 && i + 4 <= size && (in[i] | in[i + 1] | in[i + 2] | in[i + 3]) < 0x100) {
            const int a = kDecode.value[in[i]], b = kDecode.value[in[i + 1]];
            const int c = kDecode.value[in[i + 2]], d = kDecode.value[in[i + 3]];
            if ((a | b | c | d) >= 0) {
                const quint32 v = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
                *out++ = char(v >> 16);
                *out++ = char(v >> 8);
                *out++ = char(v);
                i += 4;
                continue;
            }
        }
        const char16_t ch = in[i++];
        const int v = ch < 0x100 ? kDecode.value[ch] : -1;
        if (v < 0)
            continue;
        pending = pending << 6 | quint32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = char(pending >> bits);
            pending &= (1u << bits) - 1;
        }
    }
    // Up to 6 pending bits are dropped here: "TQ==" carries 12 bits, one byte and 4 left over.
    bytes.truncate(out - bytes.constData());
    return bytes;
}
