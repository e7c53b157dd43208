#pragma once

#include <string>
#include <utility>

// What one step of the updater ends with: done, or failed with what went wrong (the text
// the log and the outcome record show) and the system's error code (0 when the system
// reported none). Steps hand it back instead of throwing; the caller decides what a
// failure undoes.
class StepResult
{
public:
    static StepResult done() { return StepResult(); }
    static StepResult failed(std::string reason, unsigned long error = 0)
    {
        StepResult result;
        result.m_ok = false;
        result.m_reason = std::move(reason);
        result.m_error = error;
        return result;
    }

    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const std::string &reason() const { return m_reason; }
    unsigned long error() const { return m_error; }

    // The same outcome told in the caller's words; a success stays one.
    StepResult because(std::string reason) const
    {
        return m_ok ? *this : failed(std::move(reason), m_error);
    }

private:
    StepResult() = default;

    bool m_ok = true;
    std::string m_reason;
    unsigned long m_error = 0;
};
