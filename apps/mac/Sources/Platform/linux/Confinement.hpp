// What a sandboxed run may not reach even though it shares the network with the user's session:
// unix sockets on abstract addresses (the X display, buses, agents listening there), signals to
// processes outside it, the kernel's keyrings, and typing into a terminal. The limits are set on
// the calling thread and pass to every process it starts; the thread keeps them until it ends.
#pragma once

namespace vesk::platform {

// The lowest Landlock version whose scopes cover abstract unix sockets and signals.
inline constexpr int kLandlockScopesVersion = 6;

// The Landlock version this kernel offers; 0 when it has none (or it is switched off).
int landlockVersion();

// Confines the calling thread: no new privileges; a Landlock domain of its own scoped to
// abstract unix sockets and signals, so that it and what it starts can connect and signal only
// within that domain; and a seccomp filter that refuses the keyring calls (keyctl, add_key,
// request_key) and the terminal ioctls that inject input (TIOCSTI, TIOCLINUX) with EPERM, on
// every system call ABI of the machine (32-bit and x32 included). Throws SandboxError, leaving
// the thread only partly confined, when the kernel cannot do it: call it on a thread made for
// the purpose.
void confineCallingThread();

}  // namespace vesk::platform
