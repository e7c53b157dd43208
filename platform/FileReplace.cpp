#include "platform/FileReplace.h"

#include "platform/FileOperations.h"

namespace platform {

ReplaceOutcome saveFileReplacing(const std::string &target, const std::string &temporary, const std::string &content)
{
    FileOperations &operations = fileOperations();
    unsigned long error = 0;
    const FileOperations::Handle file = operations.createFile(temporary, &error);
    if (file == FileOperations::kNoHandle)
        return ReplaceOutcome::Failed;
    // On the disk before it replaces anything: after a power cut the target holds the old
    // content or the new, never an empty or half-written file.
    const bool written = operations.writeFile(file, content.data(), content.size(), &error)
                         && operations.flushFile(file, &error);
    operations.closeFile(file);
    const ReplaceOutcome outcome = written ? replaceFile(temporary, target) : ReplaceOutcome::Failed;
    if (outcome != ReplaceOutcome::Replaced)
        operations.removeFile(temporary);
    return outcome;
}

} // namespace platform
