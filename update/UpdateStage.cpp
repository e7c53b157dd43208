/*
 * Gives each stage the fixed word it is recorded under; a value outside the enum falls past the
 * switch and yields an empty string.
 */
#include "update/UpdateStage.h"

QString updateStageName(UpdateStage stage)
{
    switch (stage) {
    case UpdateStage::Check:
        return QStringLiteral("check");
    case UpdateStage::Download:
        return QStringLiteral("download");
    case UpdateStage::Verify:
        return QStringLiteral("verify");
    case UpdateStage::Extract:
        return QStringLiteral("extract");
    case UpdateStage::Handoff:
        return QStringLiteral("handoff");
    }
    return {};
}
