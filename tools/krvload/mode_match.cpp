// match: N clients that each connect, log in, queue, choose, ready up and
// wait for "BeginMatch". Reports the time from the first Connect to the
// last "BeginMatch", the round trips of the requests, and every client that
// failed with the step it was at.
#include <cstdio>
#include <map>

#include "client/client_protocol.h"
#include "krvload/modes.h"
#include "krvload/run_support.h"

namespace krv::load {

namespace {

void PrintRoundTrip(const char* label, const LatencyHistogram& histogram) {
  std::printf("  %-17s p50 %.3f  p99 %.3f  max %.3f  (%llu)\n", label,
              histogram.QuantileMs(0.50), histogram.QuantileMs(0.99), histogram.MaxMs(),
              static_cast<unsigned long long>(histogram.count()));
}

}  // namespace

int RunMatch(const LoadOptions& options) {
  const auto before = SampleServer(options);
  PeerPool pool;
  if (!OpenPool(pool, options, Script::Match)) return 1;
  std::printf("krvload match %s: %d clients, match type %d\n", TargetText(options).c_str(),
              options.peers, options.match_type);
  std::fflush(stdout);
  pool.StartWorkers();
  const double deadline = client::MonotonicSeconds() + options.timeout;
  while (!StopRequested() && client::MonotonicSeconds() < deadline) {
    const Totals totals = pool.CurrentTotals();
    if (totals.in_match + totals.failed_unmatched >= options.peers) break;
    SleepUntil(client::MonotonicSeconds() + 0.01);
  }
  const auto at_match = SampleServer(options);
  const Totals settled = pool.CurrentTotals();
  if (settled.in_match + settled.failed_unmatched < options.peers) {
    ExpireShortOf(pool, Stage::InMatch, options.timeout);
  }
  StopPool(pool);

  PeerTally tally;
  pool.MergeTallies(tally);
  const Totals totals = pool.CurrentTotals();
  std::printf("  in the match      %d of %d\n", totals.in_match, options.peers);
  if (totals.in_match > 0) {
    std::printf("  first Connect to last BeginMatch %.2f s\n",
                tally.last_match_at - tally.first_connect_at);
  }
  LatencyHistogram all;
  for (const LatencyHistogram& kind : tally.rpc_rtt) all.Merge(kind);
  PrintRoundTrip("rpc round trip ms", all);
  for (int k = 0; k < kRpcKinds; ++k) PrintRoundTrip(kRpcKindNames[k], tally.rpc_rtt[k]);
  PrintServerCpu(before, at_match);
  PrintServerRss(before, at_match, "at the last BeginMatch");

  std::map<std::string, int> by_step;
  for (const LoadPeer& peer : pool.peers()) {
    if (peer.stage() == Stage::Failed) ++by_step[StepName(peer.failed_at())];
  }
  if (!by_step.empty()) {
    std::printf("  failures by step ");
    const char* separator = "";
    for (const auto& [step, count] : by_step) {
      std::printf("%s %s %d", separator, step.c_str(), count);
      separator = ",";
    }
    std::printf("\n");
  }
  PrintFailures(pool, static_cast<std::size_t>(options.peers));

  std::string failure = RunFailure(totals, options.peers, "clients");
  if (failure.empty() && StopRequested()) failure = "interrupted";
  return PrintResult(failure);
}

}  // namespace krv::load
