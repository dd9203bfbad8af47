// idle: K established peers that stay connected and silent, acknowledging
// what the server sends, for the duration or until SIGINT or SIGTERM. The
// "established" line is printed (and flushed) as soon as every peer is,
// so that a script can start its measurement then.
#include <cstdio>

#include "client/client_protocol.h"
#include "krvload/modes.h"
#include "krvload/run_support.h"

namespace krv::load {

namespace {

constexpr std::size_t kFailuresListed = 50;

}  // namespace

int RunIdle(const LoadOptions& options) {
  const auto before = SampleServer(options);
  PeerPool pool;
  if (!OpenPool(pool, options, Script::Hold)) return 1;
  std::printf("krvload idle %s%s: %d peers\n", TargetText(options).c_str(),
              options.echo_target ? " (echo)" : "", options.peers);
  std::fflush(stdout);
  pool.StartWorkers();
  const Totals established = EstablishAll(pool, options);

  const auto hold_from = SampleServer(options);
  const double start = client::MonotonicSeconds();
  const double end = options.duration > 0 ? start + options.duration : 0;
  while (established.failed == 0 && !StopRequested() &&
         (end == 0 || client::MonotonicSeconds() < end)) {
    if (pool.CurrentTotals().failed > 0) break;
    SleepUntil(client::MonotonicSeconds() + 0.05);
  }
  const auto hold_to = SampleServer(options);
  const double held = client::MonotonicSeconds() - start;
  StopPool(pool);

  std::printf("  held              %.1f s\n", held);
  PrintServerCpu(hold_from, hold_to);
  PrintServerRss(before, hold_from, "with the peers established");
  PrintFailures(pool, kFailuresListed);
  return PrintResult(RunFailure(pool.CurrentTotals(), options.peers, "peers"));
}

}  // namespace krv::load
