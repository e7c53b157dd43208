#include "update/CappedDownload.h"

#include <QFileDevice>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>

#include <memory>

namespace CappedDownload {

namespace {

int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isErrorAnswer(const QNetworkReply *reply)
{
    return statusOf(reply) >= 400;
}

// Empties the sink for a body that starts from the beginning after all.
bool restartSink(QIODevice *sink)
{
    if (!sink->seek(0))
        return false;
    if (auto *file = qobject_cast<QFileDevice *>(sink))
        return file->resize(0);
    return true;
}

QNetworkRequest requestFor(const QUrl &url, const Options &options, qint64 resumeFrom)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(options.transferTimeoutMs);
    // Redirects are followed, except one from an encrypted connection to a plain one.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!options.http2Allowed)
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (resumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + '-');
        if (!options.ifRange.isEmpty())
            request.setRawHeader("If-Range", options.ifRange);
    }
    return request;
}

// Judges the answer's headers: a resumed part that starts elsewhere, a sink that cannot
// be emptied for a whole body, or an announced body past the cap aborts the transfer.
void checkAnswer(QNetworkReply *reply, qint64 cap, QIODevice *sink, qint64 resumeFrom, qint64 &written)
{
    if (isErrorAnswer(reply))
        return;
    qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (resumeFrom > 0) {
        if (statusOf(reply) == 206) {
            if (contentRangeStart(reply->rawHeader("Content-Range")) != resumeFrom) {
                reply->abort();
                return;
            }
            announced += resumeFrom;
        } else if (statusOf(reply) == 200 && written == resumeFrom) {
            // The whole file (no range support, or a file that changed meanwhile).
            if (!restartSink(sink)) {
                reply->abort();
                return;
            }
            written = 0;
        }
    }
    if (cap >= 0 && announced > cap)
        reply->abort();
}

} // namespace

qint64 contentRangeStart(const QByteArray &header)
{
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes "))
        return -1;
    const int dash = value.indexOf('-', 6);
    if (dash < 0)
        return -1;
    bool ok = false;
    const qint64 start = value.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return ok && start >= 0 ? start : -1;
}

QNetworkReply *get(QNetworkAccessManager &manager, const QUrl &url, const Options &options)
{
    const qint64 resumeFrom = options.sink ? options.resumeFrom : 0;
    QNetworkReply *reply = manager.get(requestFor(url, options, resumeFrom));

    const qint64 cap = options.sizeCap;
    QIODevice *sink = options.sink;
    // What the sink holds of the file: a resumed body is counted on top of the part.
    auto written = std::make_shared<qint64>(resumeFrom);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, sink, resumeFrom, written] {
        checkAnswer(reply, cap, sink, resumeFrom, *written);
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
