#pragma once

#include <QByteArray>

#include <optional>

class QNetworkReply;

// An answer by which the service asks for time: 503 or 429 with a Retry-After header.
// It is the service's state, not a fault of the version being fetched.
struct ServiceBusy
{
    int status = 0;
    QByteArray retryAfter; // the header's value as sent

    static std::optional<ServiceBusy> of(const QNetworkReply &reply);
};
