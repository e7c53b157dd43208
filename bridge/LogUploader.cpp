#include "LogUploader.h"

LogUploader &LogUploader::instance()
{
    static LogUploader uploader;
    return uploader;
}

void LogUploader::upload(const QString &, const QString &, const QString &)
{
}
