/*
 * Maps the code a layout program reports to a LayoutError by exact, case-sensitive search of one
 * constant table.
 */
#include "layout/LayoutError.h"

#include "layout/LayoutProtocol.h"

#include <iterator>

namespace {

struct Reported
{
    const char *code;
    LayoutError error;
};

// A code without a row here comes out as OtherReported.
constexpr Reported kReported[] = {
    {LayoutProtocol::kErrorNoEngine, LayoutError::NoEngine},
    {LayoutProtocol::kErrorEngineBusy, LayoutError::EngineBusy},
    {LayoutProtocol::kErrorOpenFailed, LayoutError::OpenFailed},
    {LayoutProtocol::kErrorPrepFailed, LayoutError::PrepFailed},
    {LayoutProtocol::kErrorUnsafeDocument, LayoutError::UnsafeDocument},
    {LayoutProtocol::kErrorEngineCrashed, LayoutError::EngineCrashed},
};

} // namespace

LayoutError reportedLayoutError(const QString &code)
{
    // With None, finishLayoutJob keeps Failed and its exit-code detail.
    if (code.isEmpty())
        return LayoutError::None;
    for (const Reported &reported : kReported)
        if (code == QLatin1String(reported.code))
            return reported.error;
    // The caller keeps the code's text in lastErrorDetail.
    return LayoutError::OtherReported;
}
