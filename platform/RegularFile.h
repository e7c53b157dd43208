#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Reading a small file that something outside may have put in our way. A plain open of
// a FIFO waits for a writer, forever at the start of the program, and a device may never
// end; only a regular file is read, and the open itself never waits. Paths are UTF-8.

enum class RegularFileRead {
    Read,       // the whole file is in *content
    Missing,    // nothing of that name
    NotRegular, // a FIFO, device, socket or folder: not opened for reading, or let go at once
    TooLarge,   // larger than maxBytes: nothing read
    Failed,     // any other failure
};

RegularFileRead readRegularFile(const std::string &path, std::size_t maxBytes, std::string *content);

} // namespace platform
