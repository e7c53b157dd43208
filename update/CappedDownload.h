#pragma once

#include <QByteArray>
#include <QtGlobal>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// The one way the self-update fetches anything: a GET with a transfer time-out and a
// size cap. A body past the cap can only be wrong, and a server that keeps sending
// must fill neither memory nor disk, so the transfer is aborted as soon as the cap is
// passed, or as soon as a larger body is announced. The body of an error answer is
// never used: it is dropped as it comes, so such a transfer still ends with the
// server's own error.
namespace CappedDownload {

struct Options
{
    int transferTimeoutMs = 0;
    // Bytes the body may hold (the whole file's, for a resumed one); negative for no cap.
    qint64 sizeCap = -1;
    // When set, the body is written there as it arrives; otherwise it stays in the reply.
    QIODevice *sink = nullptr;
    // False keeps the request off HTTP/2, on a connection of its own kind.
    bool http2Allowed = true;
    // With a sink that already holds this many bytes of the file: asks for the rest
    // only. A server that answers with the whole file instead has the sink emptied
    // first; a part that starts elsewhere aborts the transfer.
    qint64 resumeFrom = 0;
    // The validator the partial copy came with (an ETag or Last-Modified), sent as
    // If-Range so that a changed file comes whole.
    QByteArray ifRange;
};

// The reply belongs to the caller (or to the manager's automatic deletion).
QNetworkReply *get(QNetworkAccessManager &manager, const QUrl &url, const Options &options);

// The start of a 206 answer's Content-Range ("bytes 100-199/200" gives 100), or -1.
qint64 contentRangeStart(const QByteArray &header);

} // namespace CappedDownload
