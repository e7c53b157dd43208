/*
 * Keeps 16 dashless digits; the thirteenth is the UUID's fixed version digit.
 */
#include "core/JobId.h"

#include <QUuid>

QString newJobId()
{
    return QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128).left(16));
}
