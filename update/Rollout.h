#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// The staged rollout a signed manifest may carry: {"percent": P, "salt": "<release id>"}.
// An install takes part when its position, a keyed hash of its install id and the salt
// spread evenly over 0..9999, lies below P % (in hundredths of a percent). A new salt
// draws a new first cohort; raising P with the same salt keeps everyone already in.
class Rollout
{
public:
    enum class State {
        Absent,    // no "rollout": every install takes part
        Valid,
        Malformed, // anything else: nobody takes part
    };

    static constexpr int kWhole = 10000; // 100 % in hundredths of a percent

    // Reads the manifest's "rollout" member (an undefined value is Absent).
    static Rollout read(const QJsonValue &value);
    // A valid rollout; percent in hundredths (0..kWhole).
    static Rollout of(int hundredths, const QString &salt);

    State state() const { return m_state; }
    int hundredths() const { return m_hundredths; }
    QString salt() const { return m_salt; }
    bool isHalt() const { return m_state == State::Valid && m_hundredths == 0; }
    // Partial: some installs take part and some do not.
    bool isPartial() const { return m_state == State::Valid && m_hundredths > 0 && m_hundredths < kWhole; }
    // The percentage as the journal and the publishing tool write it ("12.5").
    QString percentText() const;

    // Whether the install with this id takes part. An install without an id (it could
    // not be stored) takes part only in a whole rollout, so that it cannot fall into a
    // new cohort at every start.
    bool includes(const QByteArray &installId) const;
    // The install's position for a salt: 0..kWhole-1.
    static int position(const QByteArray &installId, const QString &salt);

    // The line the policy signature covers: "rollout:" alone when absent, else
    // "rollout:<hundredths>:<salt>". Malformed rollouts are refused before signing.
    QString signingLine() const;
    // The member as the publishing tool writes it.
    QJsonValue toJson() const;

private:
    State m_state = State::Absent;
    int m_hundredths = kWhole;
    QString m_salt;
};
