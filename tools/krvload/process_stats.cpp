#include "krvload/process_stats.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "client/client_protocol.h"

namespace krv::load {

std::optional<ProcessSample> SampleProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessSample sample;
  sample.at = client::MonotonicSeconds();

  std::ifstream stat_file(dir + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted
  // from the last closing parenthesis, which ends it. After it come the
  // state (field 3) and so on; utime and stime are fields 14 and 15.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int field = 3; field <= 13; ++field) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);

  std::ifstream status(dir + "/status");
  std::string line;
  bool have_rss = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      sample.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
      have_rss = true;
      break;
    }
  }
  if (!have_rss) return std::nullopt;
  return sample;
}

double CpuPercent(const ProcessSample& from, const ProcessSample& to) {
  const double wall = to.at - from.at;
  if (!(wall > 0)) return 0;
  return 100.0 * (to.cpu_seconds - from.cpu_seconds) / wall;
}

}  // namespace krv::load
