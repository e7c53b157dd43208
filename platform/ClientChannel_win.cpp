/*
 * Ties a named pipe to one user in one login session. The pipe's name is built from the user's SID
 * and the session number, and a connected pipe's other end is accepted only when its process
 * matches on both. Both paths read the SID through processUserSid, whose empty result means
 * failure.
 */
#include "platform/ClientChannel.h"

#include "platform/WideText.h"

#include <windows.h>

#include <sddl.h>

#include <memory>
#include <vector>

namespace platform {

namespace {

// Runs only for non-null handles, which suits OpenProcessToken and OpenProcess: both leave null on
// failure, not INVALID_HANDLE_VALUE.
struct HandleCloser
{
    void operator()(void *handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> processUserSid(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    Handle owned(token);
    DWORD size = 0;
    // With no buffer this call fails by design and just reports the bytes needed, so size is
    // tested instead of the result.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
    if (!IsValidSid(sid))
        return {};
    // The SID lies inside buffer, so its bytes are copied out before buffer is freed.
    const auto *bytes = static_cast<const unsigned char *>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

} // namespace

std::string clientChannelName(const std::string &, unsigned long *error)
{
    const std::vector<unsigned char> sid = processUserSid(GetCurrentProcess());
    DWORD session = 0;
    LPWSTR sidText = nullptr;
    if (sid.empty() || !ProcessIdToSessionId(GetCurrentProcessId(), &session)
        || !ConvertSidToStringSidW(const_cast<unsigned char *>(sid.data()), &sidText)) {
        *error = GetLastError();
        return {};
    }
    // In session 2 the name ends in ".2", so one user's two sessions get different names.
    const std::string name = "Halvenor.VelmoraOrvex." + utf8Text(sidText) + "." + std::to_string(session);
    LocalFree(sidText);
    return name;
}

bool channelPeerIsThisUser(std::intptr_t descriptor, bool peerIsServer)
{
    const HANDLE pipe = reinterpret_cast<HANDLE>(descriptor);
    ULONG peerId = 0;
    if (!(peerIsServer ? GetNamedPipeServerProcessId(pipe, &peerId) : GetNamedPipeClientProcessId(pipe, &peerId)))
        return false;
    DWORD peerSession = 0, ownSession = 0;
    if (!ProcessIdToSessionId(peerId, &peerSession) || !ProcessIdToSessionId(GetCurrentProcessId(), &ownSession)
        || peerSession != ownSession)
        return false;
    Handle peer(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peerId));
    if (!peer)
        return false;
    const std::vector<unsigned char> peerSid = processUserSid(peer.get());
    // Two failed reads would compare equal, hence the test for empty.
    return !peerSid.empty() && peerSid == processUserSid(GetCurrentProcess());
}

void allowChannelPeerForeground(std::intptr_t descriptor)
{
    ULONG serverId = 0;
    if (GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(descriptor), &serverId))
        AllowSetForegroundWindow(serverId);
}

} // namespace platform
