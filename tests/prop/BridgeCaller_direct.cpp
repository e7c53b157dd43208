#include "BridgeCaller.h"

#include "ShellBridge.h"

#include <QJsonValue>
#include <QMetaMethod>
#include <QPointer>

#include <vector>

struct BridgeCaller::Private
{
    QPointer<ShellBridge> bridge;

    // Converts the arguments as the channel does and invokes the method by name.
    bool invoke(const QString &method, const QVariantList &args, QVariant *result)
    {
        if (!bridge)
            return false;
        const QMetaObject *meta = bridge->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod candidate = meta->method(i);
            if (candidate.methodType() != QMetaMethod::Method || candidate.name() != method.toLatin1()
                || candidate.parameterCount() != args.size())
                continue;
            std::vector<QVariant> values;
            for (int p = 0; p < candidate.parameterCount(); ++p) {
                QVariant value = args.at(p);
                // A parameter declared as a JSON value takes the value as the page sent it.
                if (candidate.parameterMetaType(p) == QMetaType::fromType<QJsonValue>())
                    value = QVariant::fromValue(QJsonValue::fromVariant(value));
                else if (!value.convert(candidate.parameterMetaType(p)))
                    return false;
                values.push_back(value);
            }
            QGenericArgument a[3];
            for (size_t p = 0; p < values.size() && p < 3; ++p)
                a[p] = QGenericArgument(values[p].typeName(), values[p].constData());
            QVariant returned(candidate.returnMetaType());
            const bool hasResult = candidate.returnMetaType().id() != QMetaType::Void;
            const QGenericReturnArgument ret(hasResult ? candidate.typeName() : nullptr,
                                             hasResult ? returned.data() : nullptr);
            if (!candidate.invoke(bridge.data(), Qt::DirectConnection, ret, a[0], a[1], a[2]))
                return false;
            if (result)
                *result = hasResult ? returned : QVariant();
            return true;
        }
        return false;
    }
};

BridgeCaller::BridgeCaller(ShellBridge *bridge)
    : d(std::make_unique<Private>())
{
    d->bridge = bridge;
}

BridgeCaller::~BridgeCaller() = default;

bool BridgeCaller::open(const QUrl &pageUrl)
{
    if (!d->bridge)
        return false;
    d->bridge->setWebUiUrl(pageUrl.toString());
    d->bridge->setPageUrlSource([pageUrl] { return pageUrl; });
    return true;
}

QVariant BridgeCaller::call(const QString &method, const QVariantList &args)
{
    QVariant result;
    return d->invoke(method, args, &result) ? result : QVariant();
}

bool BridgeCaller::callVoid(const QString &method, const QVariantList &args)
{
    return d->invoke(method, args, nullptr);
}
