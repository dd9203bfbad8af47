// Seccomp filters for tests that make system calls fail the way a kernel or
// a disk would, in a child process of their own: each listed call gets its
// action, every other call goes through. A filter cannot be removed, so
// only a child that ends after the test body may install one.
#pragma once

#include <cstdint>
#include <vector>

namespace krv::test {

struct SyscallRule {
  long number;           // SYS_fsync, SYS_getrandom, ...
  std::uint32_t action;  // SECCOMP_RET_ERRNO | EIO, SECCOMP_RET_USER_NOTIF, ...
};

// False on an architecture this helper has no seccomp value for.
bool SyscallFiltersSupported();

// Sets no_new_privs and installs the filter on the calling thread with the
// seccomp `flags`. Returns the listener descriptor when the flags ask for
// one, otherwise 0; -1 when no filter can be set (another architecture, or
// a sandbox that refuses seccomp).
int InstallSyscallFilter(const std::vector<SyscallRule>& rules, unsigned flags = 0);

}  // namespace krv::test
