/*
 * Keeps one process-wide pointer, unowned, that replaces the system's operations while it is not
 * null; chosen() returns it by reference so the setter can write it.
 */
#include "platform/FileOperations.h"

namespace platform {

namespace {

FileOperations *&chosen()
{
    static FileOperations *operations = nullptr;
    return operations;
}

} // namespace

FileOperations &fileOperations()
{
    FileOperations *operations = chosen();
    return operations ? *operations : systemFileOperations();
}

void setFileOperations(FileOperations *operations)
{
    chosen() = operations;
}

} // namespace platform
