#pragma once

#include <QString>

// The step an update attempt is in; journalled and recorded by its name.
enum class UpdateStage { Check, Download, Verify, Extract, Handoff };

// "check", "download", "verify", "extract" or "handoff".
QString updateStageName(UpdateStage stage);
