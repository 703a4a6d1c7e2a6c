#include "Platform/linux/Confinement.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/net.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Platform/Descriptor.hpp"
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
constexpr uint64_t kLandlockAccessFsTruncate = 1ULL << 14;  // version 3

// One system call ABI: its audit architecture and its numbers for the calls judged.
struct CallTable {
  uint32_t architecture;
  uint32_t ioctl;
  uint32_t socket;
  uint32_t socketpair;
  std::optional<uint32_t> socketcall;  // the 32-bit x86 multiplexer
  std::array<uint32_t, 3> keyring;     // add_key, request_key, keyctl
  uint32_t setsockopt;
  std::array<uint32_t, 2> fcntl;       // fcntl and, on 32-bit ABIs, fcntl64 (else fcntl twice)
  uint32_t ioSetup;
  bool x32 = false;                    // numbers with the x32 bit share the architecture
};

#if defined(__x86_64__)
constexpr std::array kCallTables = {
    CallTable{AUDIT_ARCH_X86_64, 16, 41, 53, std::nullopt, {248, 249, 250}, 54, {72, 72}, 206, true},
    CallTable{AUDIT_ARCH_I386, 54, 359, 360, 102, {286, 287, 288}, 366, {55, 221}, 245}};
#elif defined(__aarch64__)
constexpr std::array kCallTables = {
    CallTable{AUDIT_ARCH_AARCH64, 29, 198, 199, std::nullopt, {217, 218, 219}, 208, {25, 25}, 0},
    CallTable{AUDIT_ARCH_ARM, 54, 281, 288, std::nullopt, {309, 310, 311}, 294, {55, 221}, 243}};
#else
#error "the seccomp filter knows no system call numbers for this architecture"
#endif
// io_uring_setup, io_uring_enter and io_uring_register have one number on every ABI.
constexpr uint32_t kIoUring[] = {425, 426, 427};

constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kInjectingIoctls[] = {TIOCSTI, TIOCLINUX};
// The families a run may make sockets of: the network's, and netlink for asking the kernel (the
// addresses and routes a name lookup reads). Every other family reaches something on this
// machine or beside it rather than the network (unix sockets, the hypervisor's vsock, buses,
// devices), or only the kernel's less trodden code.
constexpr uint32_t kNetworkFamilies[] = {AF_INET, AF_INET6};
constexpr uint32_t kSocketTypeMask = 0xf;
constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;
// Answers success without doing anything.
constexpr uint32_t kIgnore = SECCOMP_RET_ERRNO | 0;
// The socket requests of socketcall whose arguments a filter cannot read: making a socket (of any
// family) and setting its options (sharing a port among them).
constexpr uint32_t kSocketcallRefused[] = {SYS_SOCKET, SYS_SOCKETPAIR, SYS_SETSOCKOPT};
// fcntl's request to resize a pipe; a pipe's default size is 16 pages.
constexpr uint32_t kSetPipeSize = 1031;  // F_SETPIPE_SZ
constexpr uint32_t kDefaultPipePages = 16;

constexpr uint32_t kArchitectureAt = offsetof(seccomp_data, arch);
constexpr uint32_t kNumberAt = offsetof(seccomp_data, nr);
// Where an argument's low 32 bits lie: the calls judged take ints, the low half of the slot.
constexpr uint32_t argumentAt(uint32_t index) {
  return offsetof(seccomp_data, args) + index * sizeof(uint64_t) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
}

// Writes a classic BPF program with named jump targets, resolved once the program is whole.
class Program {
 public:
  using Label = size_t;
  static constexpr Label kNext = SIZE_MAX;  // the instruction that follows

  Label label() {
    places_.push_back(SIZE_MAX);
    return places_.size() - 1;
  }
  void place(Label label) { places_[label] = code_.size(); }
  void load(uint32_t at) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)); }
  void mask(uint32_t bits) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
  void answer(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jumpIf(uint16_t test, uint32_t value, Label whenTrue, Label whenFalse = kNext) {
    jumps_.push_back({code_.size(), whenTrue, whenFalse});
    code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0));
  }
  void jumpIfEqual(uint32_t value, Label whenTrue, Label whenFalse = kNext) { jumpIf(BPF_JEQ, value, whenTrue, whenFalse); }
  void jump(Label to) {
    jumps_.push_back({code_.size(), to, kNext});
    code_.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
  }

  std::vector<sock_filter> finish() && {
    for (const Jump& jump : jumps_) {
      sock_filter& instruction = code_[jump.at];
      if (BPF_OP(instruction.code) == BPF_JA) {
        instruction.k = static_cast<uint32_t>(offset(jump.at, jump.whenTrue));
      } else {
        instruction.jt = static_cast<uint8_t>(offset(jump.at, jump.whenTrue, 255));
        instruction.jf = static_cast<uint8_t>(offset(jump.at, jump.whenFalse, 255));
      }
    }
    return std::move(code_);
  }

 private:
  struct Jump {
    size_t at;
    Label whenTrue, whenFalse;
  };
  // Jumps go forward only, counted from the instruction after the jump.
  size_t offset(size_t from, Label to, size_t most = UINT32_MAX) const {
    if (to == kNext) return 0;
    const size_t target = places_.at(to);
    if (target == SIZE_MAX || target <= from || target - from - 1 > most) throw std::logic_error("bad seccomp jump");
    return target - from - 1;
  }

  std::vector<sock_filter> code_;
  std::vector<size_t> places_;
  std::vector<Jump> jumps_;
};

struct Answers {
  Program::Label allow, deny, noSuchCall, ignore;
};

// The labels of the calls judged by their arguments.
struct Judged {
  Program::Label ioctl, socket, socketpair, socketcall, setsockopt, fcntl;
};

// setsockopt: a socket of the run may not share a port with another socket of the same user's
// outside (SO_REUSEPORT, refused), and for UDP with any socket outside that allows it
// (SO_REUSEADDR, which also lets a TCP server restart within TIME_WAIT: taken as set but left
// unset, since servers commonly treat its refusal as fatal).
// fcntl: a pipe may not grow beyond its default size, so that each pipe of the run holds no more
// of the user's pipe-buffer pages than a pipe does by default.
void judgeSharing(Program& program, const Answers& to, const Judged& at) {
  program.place(at.setsockopt);
  program.load(argumentAt(1));
  program.jumpIfEqual(SOL_SOCKET, Program::kNext, to.allow);
  program.load(argumentAt(2));
  program.jumpIfEqual(SO_REUSEPORT, to.deny);
  program.jumpIfEqual(SO_REUSEADDR, to.ignore, to.allow);
  program.place(at.fcntl);
  program.load(argumentAt(1));
  program.jumpIfEqual(kSetPipeSize, Program::kNext, to.allow);
  program.load(argumentAt(2));
  const auto page = static_cast<uint32_t>(std::max(4096L, ::sysconf(_SC_PAGESIZE)));
  program.jumpIf(BPF_JGT, kDefaultPipePages * page, to.deny, to.allow);
}

// What the calls judged by their arguments may do: for each, its arguments are loaded after a
// jump to its label, and it ends in an answer.
void judgeArguments(Program& program, const CallTable& table, const Answers& to, const Judged& at) {
  judgeSharing(program, to, at);
  program.place(at.ioctl);
  program.load(argumentAt(1));
  for (uint32_t request : kInjectingIoctls) program.jumpIfEqual(request, to.deny);
  program.jump(to.allow);
  program.place(at.socket);
  program.load(argumentAt(0));
  for (uint32_t family : kNetworkFamilies) program.jumpIfEqual(family, to.allow);
  program.jumpIfEqual(AF_NETLINK, Program::kNext, to.deny);
  // Netlink's user protocol carries messages between processes, as a unix socket would.
  program.load(argumentAt(2));
  program.jumpIfEqual(NETLINK_USERSOCK, to.deny, to.allow);
  program.place(at.socketpair);
  program.load(argumentAt(0));
  program.jumpIfEqual(AF_UNIX, Program::kNext, to.deny);
  program.load(argumentAt(1));
  program.mask(kSocketTypeMask);
  program.jumpIfEqual(SOCK_STREAM, to.allow);
  program.jumpIfEqual(SOCK_SEQPACKET, to.allow, to.deny);
  if (!table.socketcall) return;
  program.place(at.socketcall);
  program.load(argumentAt(0));
  for (uint32_t request : kSocketcallRefused) program.jumpIfEqual(request, to.deny);
  program.jump(to.allow);
}

// The program's part for one ABI: when the architecture is the table's, it decides; otherwise it
// goes on to what follows it.
void section(Program& program, const CallTable& table, const Answers& to) {
  const Program::Label other = program.label();
  const Judged at{program.label(), program.label(), program.label(),
                  program.label(), program.label(), program.label()};
  program.load(kArchitectureAt);
  program.jumpIfEqual(table.architecture, Program::kNext, other);
  program.load(kNumberAt);
  if (table.x32) program.jumpIf(BPF_JGE, kX32Bit, to.noSuchCall);
  for (uint32_t call : table.keyring) program.jumpIfEqual(call, to.deny);
  for (uint32_t call : kIoUring) program.jumpIfEqual(call, to.deny);
  // Without a context of its own no other AIO call does anything; the machine's contexts are few
  // and shared by every user. Programs meet it as a kernel without AIO.
  program.jumpIfEqual(table.ioSetup, to.noSuchCall);
  program.jumpIfEqual(table.ioctl, at.ioctl);
  program.jumpIfEqual(table.socket, at.socket);
  program.jumpIfEqual(table.socketpair, at.socketpair);
  program.jumpIfEqual(table.setsockopt, at.setsockopt);
  for (uint32_t call : table.fcntl) program.jumpIfEqual(call, at.fcntl);
  if (table.socketcall) program.jumpIfEqual(*table.socketcall, at.socketcall);
  program.jump(to.allow);
  judgeArguments(program, table, to, at);
  program.place(other);
}

[[noreturn]] void refuse(const std::string& what) {
  throw SandboxError(what + ": " + std::generic_category().message(errno));
}

void scopeWithLandlock() {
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

// The write-type file accesses Landlock `version` can handle. Version 1 cannot grant moving or
// linking an entry into another folder (it refuses it everywhere, which commands meet as a move
// between file systems); version 3 adds truncating.
uint64_t writeAccesses(int version) {
  uint64_t accesses = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (version >= 2) accesses |= LANDLOCK_ACCESS_FS_REFER;
  if (version >= 3) accesses |= kLandlockAccessFsTruncate;
  return accesses;
}

// Allows `accesses` beneath the folder at `path` in `ruleset`.
void allowBeneath(int ruleset, const std::string& path, uint64_t accesses) {
  const Descriptor folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) refuse(path);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = accesses;
  rule.parent_fd = folder.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    refuse("landlock_add_rule " + path);
  }
}

}  // namespace

std::vector<sock_filter> confinementFilter() {
  Program program;
  const Answers to{program.label(), program.label(), program.label(), program.label()};
  for (const CallTable& table : kCallTables) section(program, table, to);
  program.answer(SECCOMP_RET_KILL_PROCESS);  // an architecture of none of the tables
  program.place(to.allow);
  program.answer(SECCOMP_RET_ALLOW);
  program.place(to.deny);
  program.answer(kDeny);
  program.place(to.noSuchCall);
  program.answer(kNoSuchCall);
  program.place(to.ignore);
  program.answer(kIgnore);
  return std::move(program).finish();
}

int landlockVersion() {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
  return version < 0 ? 0 : static_cast<int>(version);
}

void confineCallingThread(int landlock) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse("PR_SET_NO_NEW_PRIVS");
  if (landlock >= kLandlockScopesVersion) scopeWithLandlock();
  std::vector<sock_filter> program = confinementFilter();
  const sock_fprog loaded{static_cast<unsigned short>(program.size()), program.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &loaded) != 0) {
    refuse("this kernel cannot keep a sandbox from unix sockets (seccomp)");
  }
}

void confineWritesTo(const std::vector<std::string>& writable, int landlock) {
  if (landlock < 1) return;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse("PR_SET_NO_NEW_PRIVS");
  LandlockRulesetAttributes attributes;
  attributes.handledAccessFs = writeAccesses(landlock);
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) refuse("landlock_create_ruleset");
  const Descriptor held(ruleset);
  for (const std::string& path : writable) allowBeneath(ruleset, path, attributes.handledAccessFs);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) refuse("landlock_restrict_self");
}

}  // namespace vesk::platform
