/*
 * Runs the stages of a load run around a PeerPool and prints its report. OpenPool comes first, and
 * EstablishAll then polls the pool's totals until the peers settle, the timeout passes or a stop
 * signal arrives. Expiring and stopping both go through one bounded phase change. StopPool joins
 * the workers, after which the failure lines may read the peers. The signal flag is shared by the
 * waits here and is never cleared, so one signal cuts short later sleeps too.
 */
#include "krvload/run_support.h"

#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "client/client_protocol.h"

namespace krv::load {

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;

void OnStopSignal(int) { g_stop_requested = 1; }

// Seconds: the longest single sleep, and so roughly how late a stop signal or new totals are
// noticed.
constexpr double kPollStep = 0.02;
constexpr double kStopWait = 2.0;

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // The flags stay zero, so SA_RESTART is off and a signal can interrupt blocking system calls
  // with EINTR.
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop_requested != 0; }

std::string TargetText(const LoadOptions& options) {
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &options.address, text, sizeof text);
  return std::string("udp://") + text + ":" + std::to_string(options.port);
}

void SleepUntil(double until) {
  while (!StopRequested()) {
    const double left = until - client::MonotonicSeconds();
    if (left <= 0) return;
    // With 0.05 s left this sleeps 0.02, 0.02 and about 0.01 s, checking the stop flag between
    // steps.
    std::this_thread::sleep_for(std::chrono::duration<double>(left < kPollStep ? left : kPollStep));
  }
}

bool OpenPool(PeerPool& pool, const LoadOptions& options, Script script) {
  std::string error;
  if (pool.Open(options, script, error)) return true;
  std::fprintf(stderr, "krvload: %s\n", error.c_str());
  return false;
}

Totals EstablishAll(PeerPool& pool, const LoadOptions& options) {
  const double start = client::MonotonicSeconds();
  const double deadline = start + options.timeout;
  while (!StopRequested() && client::MonotonicSeconds() < deadline) {
    const Totals totals = pool.CurrentTotals();
    if (totals.established + totals.failed_unestablished >= options.peers) break;
    SleepUntil(client::MonotonicSeconds() + kPollStep);
  }
  // Taken before any expiry, so the printed time leaves out the wait for workers to fail the late
  // peers.
  const double took = client::MonotonicSeconds() - start;
  // Counted afresh, since peers may have settled after the loop's last look.
  const Totals totals = pool.CurrentTotals();
  if (totals.established + totals.failed_unestablished < options.peers) {
    ExpireShortOf(pool, Stage::Established, options.timeout);
  }
  const Totals established = pool.CurrentTotals();
  std::printf("  established       %d of %d in %.2f s\n", established.established, options.peers,
              took);
  std::fflush(stdout);
  return established;
}

namespace {

// Moves the pool to the phase and waits (bounded) until every worker has
// acted on it.
void EnterPhase(PeerPool& pool, Phase phase) {
  pool.SetPhase(phase);
  // The stop flag is deliberately not checked: after a signal the workers still get up to two
  // seconds to send their Disconnects. Running out of time is not reported.
  const double limit = client::MonotonicSeconds() + kStopWait;
  while (!pool.PhaseDone() && client::MonotonicSeconds() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void ExpireShortOf(PeerPool& pool, Stage goal, double seconds) {
  // The goal must be set before the phase: these are plain fields that workers use once they see
  // Expire.
  pool.SetExpiry(goal, seconds);
  EnterPhase(pool, Phase::Expire);
}

void StopPool(PeerPool& pool) {
  EnterPhase(pool, Phase::Stop);
  pool.Join();
}

void PrintFailures(const PeerPool& pool, std::size_t limit) {
  std::size_t shown = 0;
  std::size_t failed = 0;
  for (const LoadPeer& peer : pool.peers()) {
    if (peer.stage() != Stage::Failed) continue;
    // Counting goes on past the limit: 8 failures with a limit of 5 give five lines, then "3 more
    // not listed".
    ++failed;
    if (shown >= limit) continue;
    ++shown;
    std::printf("  failed: peer %d %s at %s: %s\n", peer.index(),
                pool.PeerAddress(static_cast<std::size_t>(peer.index())).c_str(),
                StepName(peer.failed_at()), peer.failure().c_str());
  }
  if (failed > shown) std::printf("  failed: %zu more not listed\n", failed - shown);
}

std::optional<ProcessSample> SampleServer(const LoadOptions& options) {
  if (options.server_pid <= 0) return std::nullopt;
  return SampleProcess(options.server_pid);
}

void PrintServerCpu(const std::optional<ProcessSample>& from,
                    const std::optional<ProcessSample>& to) {
  if (!from || !to) return;
  std::printf("  server cpu        %.1f%% of a core over %.1f s\n", CpuPercent(*from, *to),
              to->at - from->at);
}

void PrintServerRss(const std::optional<ProcessSample>& before,
                    const std::optional<ProcessSample>& after, const char* after_what) {
  if (!before || !after) return;
  std::printf("  server rss        %ld KiB before, %ld KiB %s\n", before->rss_kib, after->rss_kib,
              after_what);
}

std::string RunFailure(const Totals& totals, int count, const char* noun) {
  // Disconnects take precedence: with 4 received and 6 peers failed, only the 4 are named.
  if (totals.disconnects_received > 0) {
    return std::to_string(totals.disconnects_received) + " " + noun + " received a Disconnect";
  }
  if (totals.failed > 0) {
    return std::to_string(totals.failed) + " of " + std::to_string(count) + " " + noun + " failed";
  }
  return "";
}

int PrintResult(const std::string& failure) {
  if (failure.empty()) {
    std::printf("result: ok\n");
    std::fflush(stdout);
    return 0;
  }
  std::printf("result: FAILED: %s\n", failure.c_str());
  // Flushed before writing to standard error, so the lines keep their order when both streams
  // share one destination.
  std::fflush(stdout);
  std::fprintf(stderr, "krvload: FAILED: %s\n", failure.c_str());
  return 1;
}

}  // namespace krv::load
