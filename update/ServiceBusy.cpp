/*
 * Recognises a busy answer by status and header together; a reply without an HTTP status reads as
 * 0 and gives nullopt.
 */
#include "update/ServiceBusy.h"

#include <QNetworkReply>

std::optional<ServiceBusy> ServiceBusy::of(const QNetworkReply &reply)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if ((status != 503 && status != 429) || !reply.hasRawHeader("Retry-After"))
        return std::nullopt;
    return ServiceBusy{status, reply.rawHeader("Retry-After").trimmed()};
}
