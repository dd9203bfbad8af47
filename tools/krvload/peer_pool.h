// Many LoadPeers on real sockets: one UDP socket per peer, bound to its own
// source address in 127.0.0.0/8 (an ephemeral port) and connected to the
// server, so that the kernel delivers to it only what the server sends.
// The peers are split over worker threads, each with an epoll set of its
// own; a worker receives, lets its peers act, sends the pings that are due
// and, every 10 ms, updates each of its peers.
//
// The controlling thread moves the run from phase to phase with SetPhase
// and reads progress from Totals(); the peers, their failures and the
// merged tallies may be read only after Join.
//
// Guarantees: every socket and epoll descriptor is closed by the
// destructor; workers are joined before it returns.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krvload/load_peer.h"
#include "krvload/options.h"

namespace krv::load {

enum class Phase : int {
  Establish,  // start handshakes, at most `window` in flight; Match plays on
  Ping,       // as Establish, and send the pings that are due
  Expire,     // fail every peer short of the goal stage
  Stop,       // send every started peer's Disconnect
  Exit,
};

struct Totals {
  int established = 0;
  int failed = 0;
  int failed_unestablished = 0;
  int in_match = 0;
  int failed_unmatched = 0;
  int disconnects_received = 0;
};

class PeerPool {
 public:
  PeerPool() = default;
  ~PeerPool();
  PeerPool(const PeerPool&) = delete;
  PeerPool& operator=(const PeerPool&) = delete;

  // Opens the sockets (raising the descriptor limit to its hard limit when
  // needed) and prepares the peers. False with a message when it cannot.
  bool Open(const LoadOptions& options, Script script, std::string& error);
  void StartWorkers();
  // Ping times, given before the Ping phase begins.
  void SetPingSchedule(double ping_start, double window_start, double window_end);
  // Expire's goal and the seconds reported in its failures.
  void SetExpiry(Stage goal, double seconds);
  void SetPhase(Phase phase);
  // True once every worker has acted on the phase last set (for Expire and
  // Stop: has failed its peers or sent its Disconnects).
  bool PhaseDone() const;
  Totals CurrentTotals() const;
  void Join();

  // After Join.
  const std::vector<LoadPeer>& peers() const { return peers_; }
  std::string PeerAddress(std::size_t index) const;
  // Every worker's tally merged into one (counters summed, histograms
  // merged, first connect and last match time the extremes).
  void MergeTallies(PeerTally& into) const;
  int worker_count() const { return static_cast<int>(workers_.size()); }
  std::uint64_t pings_behind() const;

 private:
  struct Worker {
    std::size_t first = 0;
    std::size_t count = 0;
    int epoll_fd = -1;
    PeerTally tally;
    std::thread thread;
    std::atomic<int> phase_done{-1};
    std::uint64_t pings_behind = 0;  // pings the worker fell too far behind to send
  };

  void RunWorker(Worker& worker);

  LoadOptions options_;
  Script script_ = Script::Hold;
  std::vector<LoadPeer> peers_;
  std::vector<int> fds_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> phase_{static_cast<int>(Phase::Establish)};
  double ping_start_ = 0;
  double window_start_ = 0;
  double window_end_ = 0;
  Stage expiry_goal_ = Stage::Established;
  double expiry_seconds_ = 0;
};

}  // namespace krv::load
