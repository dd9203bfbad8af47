// Readings of another process on this machine from /proc: the processor
// time it has used and its resident memory. Used to report the server's
// share of a core and its memory around a load run.
#pragma once

#include <sys/types.h>

#include <optional>

namespace krv::load {

struct ProcessSample {
  double at = 0;            // monotonic seconds when read
  double cpu_seconds = 0;   // user + system time so far
  long rss_kib = 0;         // resident set size
};

// None when the process does not exist or its files cannot be read.
std::optional<ProcessSample> SampleProcess(pid_t pid);

// Percent of one core used between two samples.
double CpuPercent(const ProcessSample& from, const ProcessSample& to);

}  // namespace krv::load
