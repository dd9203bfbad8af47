// krvload: load generator for a lobby server on this machine. It plays many
// game clients at once, each from its own source address and port in
// 127.0.0.0/8, paced below the server's limit of 40 datagrams a second per
// peer, and reports what the server did under that load.
//
//   krvload ping   N established peers pinging at a rate: pongs a second,
//                  round trips, losses, the server's share of a core
//   krvload match  N clients through login, queue, selection and launch
//   krvload idle   K established peers that stay connected and silent
//   krvload echo   a bare UDP echo with the server's loop shape (baseline)
//   krvload flood  forged sources: blind handshakes or pings, once each
//
// Only targets in 127.0.0.0/8 are accepted. Exit status: 0 for a clean run,
// 1 when any peer failed or received a Disconnect, 2 for a bad command line.
#include <cstdio>

#include "krvload/modes.h"
#include "krvload/options.h"
#include "krvload/process_stats.h"
#include "krvload/run_support.h"

int main(int argc, char** argv) {
  using namespace krv::load;
  LoadOptions options;
  const ParseResult parsed = ParseLoadOptions(argc, argv, options);
  if (!parsed.ok) {
    std::fputs(parsed.message.c_str(), parsed.exit_status == 0 ? stdout : stderr);
    return parsed.exit_status;
  }
  // A mistyped pid would silently drop the server's readings from the report.
  if (options.server_pid > 0 && !SampleProcess(options.server_pid)) {
    std::fprintf(stderr, "krvload: --server-pid %d: no such process to read in /proc\n",
                 static_cast<int>(options.server_pid));
    return 2;
  }
  InstallStopSignals();
  switch (options.mode) {
    case Mode::Ping: return RunPing(options);
    case Mode::Match: return RunMatch(options);
    case Mode::Idle: return RunIdle(options);
    case Mode::Echo: return RunEcho(options);
    case Mode::Flood: return RunFlood(options);
    case Mode::Help: break;
  }
  std::fputs(kLoadUsage, stdout);
  return 0;
}
