/*
 * Looks up a method by name and argument count, converts the arguments and runs it in the caller's
 * thread. The first match decides: when its arguments do not convert, no later overload is tried.
 */
#include "tests/support/DirectBridgeCall.h"

#include <QJsonValue>
#include <QMetaMethod>
#include <QObject>

bool callBridgeDirectly(QObject *bridge, const QString &method, const QVariantList &args, QVariant *result)
{
    if (!bridge || args.size() > 3)
        return false;
    const QMetaObject *meta = bridge->metaObject();
    // Starts at the object's own class, leaving out inherited methods such as those of QObject.
    // The type check below passes Q_INVOKABLE methods, not signals or slots.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod candidate = meta->method(i);
        if (candidate.methodType() != QMetaMethod::Method || candidate.name() != method.toLatin1()
            || candidate.parameterCount() != args.size())
            continue;
        // Converted to the declared types, as the channel converts JSON values.
        QVariantList converted;
        for (int p = 0; p < args.size(); ++p) {
            QVariant value = args.at(p);
            // A parameter declared as a JSON value takes the value as the page sent it.
            if (candidate.parameterMetaType(p) == QMetaType::fromType<QJsonValue>())
                value = QVariant::fromValue(QJsonValue::fromVariant(value));
            else if (!value.convert(candidate.parameterMetaType(p)))
                return false;
            converted << value;
        }
        // These only point into converted, which must stay unchanged until invoke() returns.
        // Unused entries stay empty and end the argument list.
        QGenericArgument generic[3];
        for (int p = 0; p < converted.size(); ++p)
            generic[p] = QGenericArgument(converted[p].typeName(), converted[p].constData());
        const bool hasResult = candidate.returnMetaType().id() != QMetaType::Void;
        // Provides storage of the declared type for invoke() to write into; for void, ret stays
        // empty.
        QVariant returned(candidate.returnMetaType());
        const QGenericReturnArgument ret = hasResult
                                               ? QGenericReturnArgument(candidate.typeName(), returned.data())
                                               : QGenericReturnArgument();
        if (!candidate.invoke(bridge, Qt::DirectConnection, ret, generic[0], generic[1], generic[2]))
            return false;
        if (result)
            *result = hasResult ? returned : QVariant();
        return true;
    }
    return false;
}
