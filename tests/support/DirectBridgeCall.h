#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

class QObject;

// Calls an invokable method of the bridge by name, as the web channel does: the
// arguments converted to the declared parameter types (up to three of them). False when
// no method of that name and arity exists, an argument does not convert or the call
// fails; on success *result, when given, holds the return value (invalid for void).
// For builds without a web engine, where no page can make the call.
bool callBridgeDirectly(QObject *bridge, const QString &method, const QVariantList &args,
                        QVariant *result = nullptr);
