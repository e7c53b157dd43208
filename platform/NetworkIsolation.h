#pragma once

namespace platform {

// Moves the calling process into a network namespace of its own: no interface but
// a loopback that is down, so that nothing it runs reaches another host, this
// machine's services or a name server (a name look-up fails at once). As root the
// namespace is made directly; otherwise inside a user namespace of its own, where
// the process keeps its user and group ids. The folders through which look-ups
// could leave by a local socket (a name service cache) are hidden as well.
// Safe between fork and exec: system calls only, no allocation. False where the
// system does not allow it (then the process is as it was, or must not go on: the
// caller ends it). Windows has no such namespaces: always false there.
bool enterOwnNetwork();

} // namespace platform
