/*
 * Lets the tests call the bridge without a web page: a method is looked up by name in the bridge's
 * meta-object, its arguments are converted, and it is invoked in the same thread. Progress and
 * finish signals go into one list in the order they arrive, which events() hands out. A call that
 * cannot be made returns an invalid QVariant, which callers see as an empty string or false.
 */
#include "DirectPrepClient.h"

#include "ShellBridge.h"

#include <QJsonValue>
#include <QMetaMethod>

std::unique_ptr<PrepClient> makePrepClient(ShellBridge *bridge)
{
    return std::make_unique<DirectPrepClient>(bridge);
}

DirectPrepClient::DirectPrepClient(ShellBridge *bridge)
    : m_bridge(bridge)
{
    m_stage = QObject::connect(bridge, &ShellBridge::prepStage, bridge,
                               [this](const QString &id, const QString &stage, const QString &extra) {
                                   m_events << QVariantList{QStringLiteral("stage"), id, stage, extra};
                               });
    m_finished = QObject::connect(bridge, &ShellBridge::prepFinished, bridge,
                                  [this](const QString &id, bool ok, const QString &error) {
                                      m_events << QVariantList{QStringLiteral("finished"), id, ok, error};
                                  });
}

DirectPrepClient::~DirectPrepClient()
{
    // The lambdas capture this while their context is the bridge, so a bridge that outlives the
    // client would otherwise call into a destroyed object.
    QObject::disconnect(m_stage);
    QObject::disconnect(m_finished);
}

QVariant DirectPrepClient::call(const QString &method, const QVariantList &args)
{
    if (!m_bridge)
        return {};
    const QMetaObject *meta = m_bridge->metaObject();
    // Starting at methodOffset leaves out what the class inherits, such as QObject's own methods.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod candidate = meta->method(i);
        // Signals and slots are passed over. Name and number of arguments decide, so the first of
        // two overloads with equal counts is taken.
        if (candidate.methodType() != QMetaMethod::Method || candidate.name() != method.toLatin1()
            || candidate.parameterCount() != args.size())
            continue;
        // Converted to the declared types, as the channel converts JSON values.
        QVariantList converted;
        for (int p = 0; p < args.size(); ++p) {
            QVariant value = args[p];
            // A parameter declared as a JSON value takes the value as the page sent it.
            if (candidate.parameterMetaType(p) == QMetaType::fromType<QJsonValue>())
                value = QVariant::fromValue(QJsonValue::fromVariant(value));
            else if (!value.convert(candidate.parameterMetaType(p)))
                return {};
            converted << value;
        }
        // Entries left unset are empty arguments, which invoke treats as absent.
        QGenericArgument generic[3];
        for (int p = 0; p < converted.size() && p < 3; ++p)
            generic[p] = QGenericArgument(converted[p].typeName(), converted[p].constData());
        // Creates a value of the declared return type for invoke to write into. A void method gets
        // no return argument, and the result stays invalid.
        QVariant result(candidate.returnMetaType());
        const QGenericReturnArgument returned =
            candidate.returnMetaType().id() == QMetaType::Void
                ? QGenericReturnArgument()
                : QGenericReturnArgument(candidate.returnMetaType().name(), result.data());
        // A direct connection runs the method before invoke returns; a queued one could not
        // deliver a return value.
        if (!candidate.invoke(m_bridge, Qt::DirectConnection, returned, generic[0], generic[1], generic[2]))
            return {};
        return result;
    }
    return {};
}

QList<QVariantList> DirectPrepClient::events()
{
    return m_events;
}
