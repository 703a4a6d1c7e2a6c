// What a sandboxed run may not reach even though it shares the network with the user's session:
// unix sockets outside it, by path or abstract address (the X display, buses, agents, container
// engines listening there), signals to processes outside it, the kernel's keyrings, and typing
// into a terminal. The limits are set on the calling thread and pass to every process it starts;
// the thread keeps them until it ends. Inside the sandbox, once its mounts are made, the run's
// writes are confined to its own places too (named pipes outside, which a read-only mount leaves
// writable).
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

namespace vesk::platform {

// The lowest Landlock version whose scopes cover abstract unix sockets and signals.
inline constexpr int kLandlockScopesVersion = 6;

// The Landlock version this kernel offers; 0 when it has none (or it is switched off).
int landlockVersion();

// The seccomp program of a confined thread, on every system call ABI of the machine (32-bit and
// x32 included). Refused with EPERM: creating a socket of any family but the network's (IPv4,
// IPv6) and netlink's kernel protocols, so no unix socket, no netlink user socket, no vsock;
// socketpair only of unix sockets of the connected kinds, stream and seqpacket, which can reach
// nothing but each other; io_uring (its operations would make and connect sockets past this filter), on the 32-bit ABI
// the socket and socketpair requests of socketcall (whose arguments a filter cannot read), the
// keyring calls (keyctl, add_key, request_key), the terminal ioctls that inject input
// (TIOCSTI, TIOCLINUX), SO_REUSEPORT (sharing a port with a socket outside) and growing a pipe past
// its default size; SO_REUSEADDR is answered as set but left unset, and io_setup with ENOSYS (the
// machine's AIO contexts are shared by every user). Every x32 call is refused with ENOSYS, any other architecture killed.
// Refusals are errors rather than kills, so that a program's fallback (a name lookup without
// nscd, say) still runs.
std::vector<sock_filter> confinementFilter();

// Confines the calling thread: no new privileges, the seccomp program above, which is the wall
// that keeps every unix socket outside out of reach, and, where `landlock` (the Landlock version
// to rely on) has the scopes, a Landlock domain of its own scoped to abstract unix sockets and
// signals as a second wall. Without Landlock the run's own PID namespace keeps its signals in.
// Throws SandboxError, leaving the thread only partly confined, when the kernel cannot do it:
// call it on a thread made for the purpose.
void confineCallingThread(int landlock = landlockVersion());

// Confines the calling process, and what it starts, to writing the file system only beneath the
// folders `writable` (paths of folders): a Landlock domain that handles every write-type access
// `landlock` (the Landlock version to rely on) knows (writing and truncating files, making and
// removing entries, linking and moving them between folders), while reading and running stay
// free. It is what stops writing into a named pipe outside those folders, which a read-only mount
// does not. Does nothing without Landlock. Throws SandboxError when a folder cannot be opened or
// the kernel refuses the domain; the process is then not confined.
void confineWritesTo(const std::vector<std::string>& writable, int landlock = landlockVersion());

}  // namespace vesk::platform
