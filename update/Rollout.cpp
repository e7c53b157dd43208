/*
 * Turns the manifest's rollout member into a state, a share in hundredths of a percent and a salt,
 * and decides from them whether an install takes part. read() refuses doubtful input as Malformed,
 * which includes() answers with no, while a missing member lets everyone in. signingLine() and
 * toJson() write the same values back out.
 */
#include "update/Rollout.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QMessageAuthenticationCode>

#include <cmath>

namespace {

// Keeps this hash apart from any other use of the install id.
constexpr char kRolloutContext[] = "orvex-rollout\n";
// A salt is a release id, not a document.
constexpr int kSaltLimit = 200;

} // namespace

Rollout Rollout::of(int hundredths, const QString &salt)
{
    Rollout rollout;
    rollout.m_state = State::Valid;
    rollout.m_hundredths = hundredths;
    rollout.m_salt = salt;
    return rollout;
}

Rollout Rollout::read(const QJsonValue &value)
{
    if (value.isUndefined())
        return Rollout();
    Rollout malformed;
    malformed.m_state = State::Malformed;
    malformed.m_hundredths = 0;
    if (!value.isObject())
        return malformed;
    const QJsonObject object = value.toObject();
    const QJsonValue percent = object.value(QLatin1String("percent"));
    if (!percent.isDouble())
        return malformed;
    // 12.5 becomes 1250. 12.345 becomes 1234.5, which is half a step from a whole number and is
    // refused below; the small tolerance there only absorbs binary rounding, as in 0.07 * 100.
    const double scaled = percent.toDouble() * 100.0;
    const double rounded = std::round(scaled);
    // Finer than a hundredth of a percent would be silently rounded: refuse it instead.
    if (!std::isfinite(scaled) || rounded < 0 || rounded > kWhole || std::fabs(scaled - rounded) > 1e-6)
        return malformed;
    const int hundredths = int(rounded);
    const QJsonValue salt = object.value(QLatin1String("salt"));
    if (!salt.isUndefined() && !salt.isString())
        return malformed;
    // A missing salt reads as an empty string. A line break is refused because it would split
    // signingLine() in two.
    const QString saltText = salt.toString();
    if (saltText.size() > kSaltLimit || saltText.contains(QLatin1Char('\n')))
        return malformed;
    // A partial rollout without a salt would draw the same cohort for every release.
    if (hundredths > 0 && hundredths < kWhole && saltText.isEmpty())
        return malformed;
    return of(hundredths, saltText);
}

QString Rollout::percentText() const
{
    // With two decimals the point stops the loop before the whole part: 10000 gives "100.00", then
    // "100." and "100"; 1250 gives "12.5".
    QString text = QString::number(m_hundredths / 100.0, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

int Rollout::position(const QByteArray &installId, const QString &salt)
{
    const QByteArray mac = QMessageAuthenticationCode::hash(QByteArray(kRolloutContext) + salt.toUtf8(), installId,
                                                            QCryptographicHash::Sha256);
    // Takes the first eight bytes, highest first; the quint8 cast keeps a negative char from
    // setting the upper bits.
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | quint8(mac.at(i));
    // 2^64 is so much larger than kWhole that the remainder's bias is below 1e-15.
    return int(value % quint64(kWhole));
}

bool Rollout::includes(const QByteArray &installId) const
{
    switch (m_state) {
    case State::Absent:
        return true;
    case State::Malformed:
        return false;
    case State::Valid:
        break;
    }
    // Comes before the id test, so that a whole rollout also reaches installs without an id.
    if (m_hundredths >= kWhole)
        return true;
    if (m_hundredths <= 0 || installId.isEmpty())
        return false;
    // At 1250, positions 0 to 1249 take part.
    return position(installId, m_salt) < m_hundredths;
}

QString Rollout::signingLine() const
{
    if (m_state != State::Valid)
        return QStringLiteral("rollout:");
    return QStringLiteral("rollout:%1:%2").arg(m_hundredths).arg(m_salt);
}

QJsonValue Rollout::toJson() const
{
    if (m_state != State::Valid)
        return QJsonValue(QJsonValue::Undefined);
    // Whole percentages are written as integers: 2500 gives 25, 1250 gives 12.5.
    QJsonObject object{{QStringLiteral("percent"), m_hundredths % 100 == 0 ? QJsonValue(m_hundredths / 100)
                                                                           : QJsonValue(m_hundredths / 100.0)}};
    if (!m_salt.isEmpty())
        object.insert(QStringLiteral("salt"), m_salt);
    return object;
}
