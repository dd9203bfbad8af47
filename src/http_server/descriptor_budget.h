// How many connections the HTTP service may hold open under the process's
// descriptor limit (RLIMIT_NOFILE). Every connection costs one descriptor,
// and the work that must not fail needs a few of its own at any moment:
// saving the accounts file (its lock, its directory, the temporary file,
// the listing that clears stale temporaries, a reread of the file), reading
// the page file, and the capture file and page the main thread reopens. So
// the cap leaves those in reserve, and one more for the newcomer that is
// accepted at the cap before the connection it displaces is closed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krv {

// Descriptors kept out of the connections' reach.
inline constexpr std::size_t kReservedDescriptors = 10;

// The cap under a soft limit of `limit` descriptors with `open` of them in
// use, never more than `ceiling`; 0 when the limit leaves none to spare.
std::size_t ConnectionCapForLimit(std::uint64_t limit, std::size_t open, std::size_t ceiling);

// The process's soft descriptor limit (UINT64_MAX when unlimited or
// unknown).
std::uint64_t DescriptorLimit();

// Descriptors the process has open below `limit` (the numbers a new one
// could otherwise take), counted in /proc/self/fd; 0 when that cannot be
// read.
std::size_t OpenDescriptorsBelow(std::uint64_t limit);

}  // namespace krv
