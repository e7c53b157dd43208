#include "update/CappedDownload.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>

#include <memory>

namespace CappedDownload {

namespace {

bool isErrorAnswer(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400;
}

} // namespace

QNetworkReply *get(QNetworkAccessManager &manager, const QUrl &url, const Options &options)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(options.transferTimeoutMs);
    // Redirects are followed, except one from an encrypted connection to a plain one.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = manager.get(request);

    const qint64 cap = options.sizeCap;
    QIODevice *sink = options.sink;
    auto written = std::make_shared<qint64>(0);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap] {
        if (cap >= 0 && !isErrorAnswer(reply) && reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > cap)
            reply->abort();
    });
    // readyRead comes with every piece of data; downloadProgress is held back to a few
    // a second, too late for the cap.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap, sink, written] {
        if (isErrorAnswer(reply)) {
            reply->skip(reply->bytesAvailable());
            return;
        }
        if (sink) {
            const QByteArray data = reply->readAll();
            // A short write is not detected here: the digest of the whole shows it.
            sink->write(data);
            *written += data.size();
        }
        const qint64 held = sink ? *written : reply->bytesAvailable();
        if (cap >= 0 && held > cap)
            reply->abort();
    });
    return reply;
}

} // namespace CappedDownload
