/*
 * Puts the compiled-in root before a path, without checking that it exists.
 */
#include "tests/support/SourceTree.h"

#ifndef ORVEX_SOURCE_DIR
#error "ORVEX_SOURCE_DIR must name the source tree"
#endif

QString sourceTreePath(const QString &relative)
{
    return QStringLiteral(ORVEX_SOURCE_DIR "/") + relative;
}
