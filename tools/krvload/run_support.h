// What the modes share: the stop signals, establishing a pool's peers
// within the timeout, stopping it, and the report lines about failures and
// the server's process.
#pragma once

#include <optional>
#include <string>

#include "krvload/options.h"
#include "krvload/peer_pool.h"
#include "krvload/process_stats.h"

namespace krv::load {

// SIGINT and SIGTERM end a run early (idle: end its hold).
void InstallStopSignals();
bool StopRequested();

// "udp://127.0.0.1:6112"
std::string TargetText(const LoadOptions& options);

// Opens the pool's sockets; says why on standard error when it cannot.
bool OpenPool(PeerPool& pool, const LoadOptions& options, Script script);

// Waits until every peer is established or has failed, failing the rest
// at the timeout, and prints the "established" line (flushed, so that a
// script waiting for it can go on).
Totals EstablishAll(PeerPool& pool, const LoadOptions& options);

// Fails every peer short of `goal` ("no <step> within <seconds> s") and
// waits (bounded) until every worker has done so.
void ExpireShortOf(PeerPool& pool, Stage goal, double seconds);

// Sends every Disconnect (bounded wait) and joins the workers.
void StopPool(PeerPool& pool);

// Sleeps in short steps until `until` or a stop signal.
void SleepUntil(double until);

// The failed peers, one line each ("  failed: peer 3 127.42.0.1:40001 at
// VersionCheck: ..."), at most `limit` of them, then a count of the rest.
void PrintFailures(const PeerPool& pool, std::size_t limit);

// The server's readings, when a pid was given: nothing is printed without.
std::optional<ProcessSample> SampleServer(const LoadOptions& options);
void PrintServerCpu(const std::optional<ProcessSample>& from,
                    const std::optional<ProcessSample>& to);
void PrintServerRss(const std::optional<ProcessSample>& before,
                    const std::optional<ProcessSample>& after, const char* after_what);

// Why the run failed ("4 peers received a Disconnect", "3 of 10 peers
// failed"), or empty. `noun` names the peers: "peers" or "clients".
std::string RunFailure(const Totals& totals, int count, const char* noun);

// The last line: "result: ok", or "result: FAILED: <why>" (also on
// standard error). Returns the exit status.
int PrintResult(const std::string& failure);

}  // namespace krv::load
