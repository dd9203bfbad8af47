// What the kernel says about this process, for the metrics route: CPU time,
// resident memory and descriptors, read afresh at each call from
// getrusage, getrlimit and /proc/self. A figure that cannot be read is
// absent rather than zero. Safe from any thread; opens and closes what it
// reads on every path.
#pragma once

#include <cstdint>
#include <optional>

namespace krv {

struct ProcessFigures {
  std::optional<double> cpu_seconds;           // user and system time together
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;        // the soft limit on descriptors
};

ProcessFigures ReadProcessFigures();

}  // namespace krv
