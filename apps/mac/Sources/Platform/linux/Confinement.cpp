#include "Platform/linux/Confinement.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Sandbox.hpp"

namespace vesk::platform {
namespace {

// Landlock's interface as of version 6; Debian 12's kernel headers predate the scopes.
struct LandlockRulesetAttributes {
  uint64_t handledAccessFs = 0;
  uint64_t handledAccessNet = 0;
  uint64_t scoped = 0;
};
constexpr uint32_t kLandlockCreateRulesetVersion = 1U << 0;
constexpr uint64_t kLandlockScopeAbstractUnixSocket = 1U << 0;
constexpr uint64_t kLandlockScopeSignal = 1U << 1;

// One system call ABI: its audit architecture and its numbers for the calls refused.
struct CallTable {
  uint32_t architecture;
  uint32_t ioctl;
  std::array<uint32_t, 3> keyring;  // add_key, request_key, keyctl
  bool x32 = false;                 // numbers with the x32 bit share the architecture
};

#if defined(__x86_64__)
constexpr std::array kCallTables = {CallTable{AUDIT_ARCH_X86_64, 16, {248, 249, 250}, true},
                                    CallTable{AUDIT_ARCH_I386, 54, {286, 287, 288}}};
#elif defined(__aarch64__)
constexpr std::array kCallTables = {CallTable{AUDIT_ARCH_AARCH64, 29, {217, 218, 219}},
                                    CallTable{AUDIT_ARCH_ARM, 54, {309, 310, 311}}};
#else
#error "the seccomp filter knows no system call numbers for this architecture"
#endif

constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kInjectingIoctls[] = {TIOCSTI, TIOCLINUX};
constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

constexpr uint32_t kArchitectureAt = offsetof(seccomp_data, arch);
constexpr uint32_t kNumberAt = offsetof(seccomp_data, nr);
// The ioctl's request is its second argument, an unsigned int: the low half of the 64-bit slot.
constexpr uint32_t kRequestAt = offsetof(seccomp_data, args) + sizeof(uint64_t) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);

sock_filter statement(uint16_t code, uint32_t value) { return BPF_STMT(code, value); }
sock_filter jumpIfEqual(uint32_t value, size_t whenEqual, size_t otherwise) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<uint8_t>(whenEqual), static_cast<uint8_t>(otherwise));
}

// The filter's part for one ABI: when the architecture is the table's, it decides; otherwise it
// goes on to what follows it. Its last instructions are allow, deny and, with x32, no-such-call.
std::vector<sock_filter> section(const CallTable& table) {
  std::vector<sock_filter> body;
  body.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kNumberAt));
  // Jumps are relative to the next instruction; `tail(k)` is the k-th of the closing returns.
  const size_t checks = (table.x32 ? 1 : 0) + table.keyring.size() + 1 + 1 + std::size(kInjectingIoctls);
  auto tail = [&](size_t k) { return checks - body.size() + k; };  // from the instruction being added
  if (table.x32) body.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, static_cast<uint8_t>(tail(2)), 0));
  for (uint32_t call : table.keyring) body.push_back(jumpIfEqual(call, tail(1), 0));
  body.push_back(jumpIfEqual(table.ioctl, 0, tail(0)));
  body.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kRequestAt));
  for (uint32_t request : kInjectingIoctls) body.push_back(jumpIfEqual(request, tail(1), 0));
  body.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));  // checks end here: tail(0)
  body.push_back(statement(BPF_RET | BPF_K, kDeny));
  if (table.x32) body.push_back(statement(BPF_RET | BPF_K, kNoSuchCall));
  std::vector<sock_filter> part = {statement(BPF_LD | BPF_W | BPF_ABS, kArchitectureAt),
                                   jumpIfEqual(table.architecture, 0, body.size())};
  part.insert(part.end(), body.begin(), body.end());
  return part;
}

// The whole filter: each ABI's part in turn, and any other architecture refused outright.
std::vector<sock_filter> filter() {
  std::vector<sock_filter> program;
  for (const CallTable& table : kCallTables) {
    const std::vector<sock_filter> part = section(table);
    program.insert(program.end(), part.begin(), part.end());
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  return program;
}

[[noreturn]] void refuse(const std::string& what) {
  throw SandboxError(what + ": " + std::generic_category().message(errno));
}

void scopeWithLandlock() {
  const int version = landlockVersion();
  if (version < kLandlockScopesVersion) {
    throw SandboxError("this kernel cannot keep a sandbox from abstract unix sockets (it offers Landlock " +
                       std::to_string(version) + ", the scopes need " + std::to_string(kLandlockScopesVersion) + ")");
  }
  LandlockRulesetAttributes attributes;
  attributes.scoped = kLandlockScopeAbstractUnixSocket | kLandlockScopeSignal;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) refuse("landlock_create_ruleset");
  const long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
  const int error = errno;
  ::close(static_cast<int>(ruleset));
  errno = error;
  if (restricted != 0) refuse("landlock_restrict_self");
}

}  // namespace

int landlockVersion() {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
  return version < 0 ? 0 : static_cast<int>(version);
}

void confineCallingThread() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse("PR_SET_NO_NEW_PRIVS");
  scopeWithLandlock();
  std::vector<sock_filter> program = filter();
  const sock_fprog loaded{static_cast<unsigned short>(program.size()), program.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &loaded) != 0) refuse("seccomp");
}

}  // namespace vesk::platform
