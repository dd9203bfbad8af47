// ping: N established peers, each pinging at the same rate, evenly spread.
// After every peer is established the run waits a second (so that no
// greeting is still unacknowledged when the load begins), pings for the
// warm-up, then measures for the duration: pongs received in that window,
// and for the pings sent in it, how many were answered (waiting one more
// second for late answers) and their round trips.
#include <cstdio>

#include "client/client_protocol.h"
#include "krvload/modes.h"
#include "krvload/run_support.h"

namespace krv::load {

namespace {

constexpr double kSettle = 1.0;
constexpr double kDrain = 1.0;
constexpr std::size_t kFailuresListed = 50;

}  // namespace

int RunPing(const LoadOptions& options) {
  const auto before = SampleServer(options);
  PeerPool pool;
  if (!OpenPool(pool, options, Script::Hold)) return 1;
  std::printf("krvload ping %s%s: %d peers, %g pings/s each, %g s measured after %g s\n",
              TargetText(options).c_str(), options.echo_target ? " (echo)" : "", options.peers,
              options.rate, options.duration, options.warmup);
  std::fflush(stdout);
  pool.StartWorkers();
  const Totals established = EstablishAll(pool, options);
  const auto after_establish = SampleServer(options);

  std::optional<ProcessSample> window_from, window_to;
  bool pinged = false;
  if (established.established == options.peers && established.failed == 0 && !StopRequested()) {
    const double ping_start = client::MonotonicSeconds() + (options.echo_target ? 0 : kSettle);
    const double window_start = ping_start + options.warmup;
    const double window_end = window_start + options.duration;
    pool.SetPingSchedule(ping_start, window_start, window_end);
    pool.SetPhase(Phase::Ping);
    SleepUntil(window_start);
    window_from = SampleServer(options);
    SleepUntil(window_end);
    window_to = SampleServer(options);
    SleepUntil(window_end + kDrain);
    pinged = !StopRequested();
  }
  StopPool(pool);

  PeerTally tally;
  pool.MergeTallies(tally);
  if (pinged) {
    const auto sent = tally.pings_sent;
    const auto answered = tally.pongs_answered < sent ? tally.pongs_answered : sent;
    std::printf("  pings sent        %llu (%.1f/s)\n", static_cast<unsigned long long>(sent),
                static_cast<double>(sent) / options.duration);
    std::printf("  pongs per second  %.1f\n",
                static_cast<double>(tally.pongs_in_window) / options.duration);
    std::printf("  answered          %llu, lost %llu (%.2f%%)\n",
                static_cast<unsigned long long>(answered),
                static_cast<unsigned long long>(sent - answered),
                sent ? 100.0 * static_cast<double>(sent - answered) / static_cast<double>(sent)
                     : 0.0);
    std::printf("  round trip ms     p50 %.3f  p99 %.3f  max %.3f\n",
                tally.ping_rtt.QuantileMs(0.50), tally.ping_rtt.QuantileMs(0.99),
                tally.ping_rtt.MaxMs());
    if (tally.pings_paced > 0 || pool.pings_behind() > 0) {
      std::printf("  not sent on time  %llu held back by pacing, %llu with the generator behind\n",
                  static_cast<unsigned long long>(tally.pings_paced),
                  static_cast<unsigned long long>(pool.pings_behind()));
    }
    if (tally.pongs_foreign > 0) {
      std::printf("  foreign pongs     %llu\n", static_cast<unsigned long long>(tally.pongs_foreign));
    }
  }
  PrintServerCpu(window_from, window_to);
  PrintServerRss(before, after_establish, "with the peers established");
  PrintFailures(pool, kFailuresListed);

  std::string failure = RunFailure(pool.CurrentTotals(), options.peers, "peers");
  if (failure.empty() && !pinged) failure = "interrupted";
  return PrintResult(failure);
}

}  // namespace krv::load
