/*
 * Cuts after whichever separator comes last; a trailing one leaves an empty name.
 */
#include "core/PathComponent.h"

#include <algorithm>

QString lastPathComponent(const QString &name)
{
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    // With no separator cut is -1, and mid(0) keeps the whole name.
    return name.mid(cut + 1);
}
