#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Message handler that drops every Qt debug, warning and critical message, so the
// shell log holds the program's own lines only.
void discardQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);
