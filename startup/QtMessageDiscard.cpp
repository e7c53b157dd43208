/*
 * Empties Qt's message output: whatever the handler receives, it does nothing.
 */
#include "startup/QtMessageDiscard.h"

void discardQtMessage(QtMsgType, const QMessageLogContext &, const QString &) {}
