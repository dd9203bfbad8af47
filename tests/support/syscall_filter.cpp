/*
 * Translates a list of rules into a seccomp BPF program and installs it on the calling thread. The
 * program checks the architecture first, because system call numbers mean something only within
 * one architecture, then compares the number with each rule in turn.
 */
#include "support/syscall_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace krv::test {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

}  // namespace

bool SyscallFiltersSupported() { return kAuditArch != 0; }

int InstallSyscallFilter(const std::vector<SyscallRule>& rules, unsigned flags) {
  if (!SyscallFiltersSupported()) return -1;
  // Calls of another architecture's numbering go through untouched.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Two instructions per rule: a match falls through to the return of its action, a mismatch skips
  // that return. The first rule for a number therefore wins.
  for (const SyscallRule& rule : rules) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.number),
                               0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  // The kernel requires this of a thread without CAP_SYS_ADMIN before it accepts a filter. It
  // cannot be undone and passes to children.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  // Success is 0, or a listener descriptor when `flags` asks for one.
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace krv::test
