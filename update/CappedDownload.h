#pragma once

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
    // Bytes the body may hold; negative for no cap.
    qint64 sizeCap = -1;
    // When set, the body is written there as it arrives; otherwise it stays in the reply.
    QIODevice *sink = nullptr;
};

// The reply belongs to the caller (or to the manager's automatic deletion).
QNetworkReply *get(QNetworkAccessManager &manager, const QUrl &url, const Options &options);

} // namespace CappedDownload
