/*
 * Builds the careful save and the making of nested folders from the platform's single steps. A
 * save keeps the code of the step that failed in a local, so the steps always have somewhere to
 * write it and the caller may pass null.
 */
#include "platform/FileSystem.h"

#include "platform/FileOperations.h"

namespace platform {

ReplaceOutcome saveFileReplacing(const std::string &target, const std::string &temporary, const std::string &content,
                                 unsigned long *error)
{
    FileOperations &operations = fileOperations();
    unsigned long code = 0;
    const FileOperations::Handle file = operations.createFile(temporary, &code);
    if (file == FileOperations::kNoHandle) {
        if (error)
            *error = code;
        return ReplaceOutcome::Failed;
    }
    // On the disk before it replaces anything: after a power cut the target holds the old
    // content or the new, never an empty or half-written file.
    const bool written = operations.writeFile(file, content.data(), content.size(), &code)
                         && operations.flushFile(file, &code);
    // Closed before the replace: on Windows the handle was opened without delete sharing, so a
    // rename would fail while it is open.
    operations.closeFile(file);
    const ReplaceOutcome outcome = written ? replaceFile(temporary, target, &code) : ReplaceOutcome::Failed;
    if (outcome != ReplaceOutcome::Replaced) {
        operations.removeFile(temporary);
        if (error)
            *error = code;
    }
    return outcome;
}

bool writeFileDurably(const std::string &path, const std::string &content, unsigned long *error)
{
    return saveFileReplacing(path, path + ".tmp", content, error) == ReplaceOutcome::Replaced;
}

bool makeFolderPath(const std::string &path, unsigned long *error)
{
    if (pathKind(path, nullptr) == PathKind::Folder)
        return true;
    const std::string parent = parentFolder(path);
    // Parents come first: for "a/b/c" with only "a" present, the calls climb to "a", then make
    // "a/b" and "a/b/c". A root, "." or a path that is its own parent ends the climb.
    if (parent != path && parent != "." && !isRootPath(path) && !makeFolderPath(parent, error))
        return false;
    return makeFolder(path, error);
}

} // namespace platform
