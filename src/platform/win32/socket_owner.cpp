// The owners of TCP sockets from the system's TCP table with owner processes, and the user of
// the owner process's token.
#include "platform/socket_owner.hpp"
#include "platform/tcp_table.hpp"

// winsock2.h before windows.h (through text.hpp).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/text.hpp"
// After windows.h, which they need.
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace merivane::platform {
namespace {

// Checking for null is enough here: OpenProcess and OpenProcessToken leave null on failure.
struct OwnedHandle {
    HANDLE handle = nullptr;
    ~OwnedHandle() {
        if (handle) CloseHandle(handle);
    }
};

// The user SID of a token, in a buffer of its own.
Result<std::vector<std::uint8_t>> token_user(HANDLE token) {
    DWORD size = 0;
    // Asks only for the size, so failure is expected; a size still at 0 means the token could not
    // be queried at all.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return fail(win32::error_text(GetLastError()));
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return fail(win32::error_text(GetLastError()));
    // The TOKEN_USER at the start holds a pointer to the SID further on in the same buffer. Moving
    // the vector keeps that pointer valid, while a copy's pointer still leads into the original.
    return buffer;
}

// The result is borrowed: it stays valid only while the buffer that GetTokenInformation filled
// exists.
PSID sid_of(std::vector<std::uint8_t>& token_user_buffer) {
    return reinterpret_cast<TOKEN_USER*>(token_user_buffer.data())->User.Sid;
}

// "HOST\\user (S-1-5-21-…)", or the SID alone when it names no account.
std::string account_text(PSID sid) {
    std::string text;
    LPWSTR sid_text = nullptr;
    // The SID text is read first, as it needs no account lookup and is the fallback when the
    // lookup fails.
    if (ConvertSidToStringSidW(sid, &sid_text)) {
        text = win32::narrow(sid_text);
        LocalFree(sid_text);
    }
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    // Also fails when a name does not fit into its 256 characters, which then leaves the SID text
    // alone.
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        std::string account = win32::narrow(domain) + "\\" + win32::narrow(name);
        return text.empty() ? account : account + " (" + text + ")";
    }
    return text.empty() ? "an account without a name" : text;
}

// The user of this process, read once.
const std::vector<std::uint8_t>* own_user() {
    // Initialised on the first call, and once even when several threads arrive together. A failure
    // is remembered too and is not tried again.
    static const std::optional<std::vector<std::uint8_t>> user = [] {
        OwnedHandle token;
        std::optional<std::vector<std::uint8_t>> found;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle))
            if (auto read = token_user(token.handle)) found = std::move(*read);
        return found;
    }();
    return user ? &*user : nullptr;
}

// Names the account behind a process and tells whether it is the account of this process. Each
// step that fails returns its own text, so an unreadable owner is an error and never counts as a
// foreign or an own account.
Result<SocketOwner> owner_of_process(DWORD pid) {
    // The system lists 0 for connections that no longer belong to a process, such as those in
    // TIME_WAIT.
    if (pid == 0) return fail("the system names no process for it");
    const auto* own = own_user();
    if (!own) return fail("the account of this process cannot be read");
    // Copied because sid_of takes a modifiable buffer. The SID pointer in the copy leads into the
    // static original, which outlives this call.
    std::vector<std::uint8_t> own_copy = *own;
    // Answered without opening anything, since the user of this process is already known.
    if (pid == GetCurrentProcessId()) return SocketOwner{true, account_text(sid_of(own_copy))};
    // The limited right is enough to open the token and is granted for more processes than the
    // full query right.
    OwnedHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
    if (!process.handle)
        return fail("process " + std::to_string(pid) +
                    " cannot be opened: " + win32::error_text(GetLastError()));
    OwnedHandle token;
    if (!OpenProcessToken(process.handle, TOKEN_QUERY, &token.handle))
        return fail("the token of process " + std::to_string(pid) +
                    " cannot be opened: " + win32::error_text(GetLastError()));
    auto user = token_user(token.handle);
    if (!user)
        return fail("the user of process " + std::to_string(pid) + " cannot be read: " +
                    user.error().text);
    PSID sid = sid_of(*user);
    // Compares users, not processes or privileges: another program of the same user counts as own,
    // elevated or not.
    return SocketOwner{EqualSid(sid, sid_of(own_copy)) != FALSE, account_text(sid)};
}

// The IPv4 TCP table of `kind` (all rows, or listeners only), with the owner's process id.
Result<std::vector<std::uint8_t>> read_tcp_table(TCP_TABLE_CLASS kind) {
    // Starts with room for about 64 rows, so that a short table is read with one call.
    std::vector<std::uint8_t> buffer(sizeof(MIB_TCPTABLE_OWNER_PID) +
                                     64 * sizeof(MIB_TCPROW_OWNER_PID));
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Set anew in each round, because the call overwrites it with the size it needs or has
        // used.
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, kind, 0);
        if (status == NO_ERROR) {
            // Cuts the buffer to the bytes the system reports, without ever growing it past what
            // was filled.
            buffer.resize(std::min<std::size_t>(size, buffer.size()));
            return buffer;
        }
        // The error is the returned status here, not GetLastError. Only a buffer that is too small
        // is worth another attempt.
        if (status != ERROR_INSUFFICIENT_BUFFER)
            return fail("the TCP table cannot be read: " + win32::error_text(status));
        // The table grew between the two calls: ask again with room to spare.
        buffer.resize(size + 64 * sizeof(MIB_TCPROW_OWNER_PID));
    }
    // Five attempts bound the loop when connections are added faster than the buffer grows.
    return fail("the TCP table cannot be read: it keeps growing");
}

// The portable reader reads the table's bytes in the layout of these structures.
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == tcp_table::kRowSize);
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == tcp_table::kCountSize);
// A difference in any of these stops the build instead of misreading rows at run time.
static_assert(static_cast<std::uint32_t>(MIB_TCP_STATE_LISTEN) == tcp_table::kListen);

}  // namespace

Result<SocketOwner> connection_peer_owner(const SocketAddress& local, const SocketAddress& remote) {
    if (local.family != SocketAddress::Family::ipv4 || remote.family != local.family)
        return fail("only IPv4 connections are looked up");
    // Needs the table with all rows, since the listener table holds no established connections.
    auto table = read_tcp_table(TCP_TABLE_OWNER_PID_ALL);
    if (!table) return fail(table.error().text);
    auto pid = tcp_table::connection_owner_pid(*table, local, remote);
    if (!pid)
        return fail("the socket of " + to_string(remote) + " is not in the system's TCP table");
    // The table is a snapshot, so the process may have ended by now; that shows up as an error
    // here.
    auto owner = owner_of_process(*pid);
    if (!owner) return fail("the owner of " + to_string(remote) + ": " + owner.error().text);
    return owner;
}

Result<SocketOwner> listener_owner(const SocketAddress& address) {
    if (address.family != SocketAddress::Family::ipv4)
        return fail("only IPv4 listeners are looked up");
    auto table = read_tcp_table(TCP_TABLE_OWNER_PID_LISTENER);
    if (!table) return fail(table.error().text);
    // Errors of the owner lookup pass through unchanged; the text below is for an address without
    // a listener.
    if (auto pid = tcp_table::listener_owner_pid(*table, address)) return owner_of_process(*pid);
    return fail("no socket listens on " + to_string(address));
}

}  // namespace merivane::platform
