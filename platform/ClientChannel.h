#pragma once

#include <cstdint>
#include <string>

// Where a second start of the client finds the running one, and who may be trusted on
// the other end. One channel per user and session; the lock beside it decides who
// listens.
namespace platform {

// The name the running client listens on. POSIX: the path of a local socket in a folder
// only this user can open (the runtime folder when it is private, otherwise a folder of
// its own in `dataFolder`, or in the temporary folder where that path would be too long
// for a socket; made 0700 and refused when another user owns it or others may enter it). Windows: a pipe name carrying this user's SID and the session id.
// Empty when no such place can be had; `error` then holds the system's error code.
std::string clientChannelName(const std::string &dataFolder, unsigned long *error);

// The process at the other end of a connected channel (a socket or pipe descriptor as
// Qt gives it) runs as this user, in this session. `peerIsServer`: the descriptor is
// the connecting side's, the peer the listening one.
bool channelPeerIsThisUser(std::intptr_t descriptor, bool peerIsServer);

// Lets the listening process bring its window to the front although the user's input
// went to this one (Windows keeps the foreground for the process the user talks to).
// Nothing to do elsewhere.
void allowChannelPeerForeground(std::intptr_t descriptor);

} // namespace platform
