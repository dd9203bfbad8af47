#include "krvload/peer_pool.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/client_protocol.h"

namespace krv::load {

namespace {

constexpr double kSweepInterval = 0.010;
// A worker this far behind its ping schedule skips ahead and counts the
// pings it did not send, rather than sending a burst.
constexpr double kMostBehind = 0.2;
// Descriptors kept free beside the sockets: epoll sets, standard streams,
// /proc readings.
constexpr int kSpareDescriptors = 32;
constexpr int kReceivesPerWake = 64;

class SocketOut final : public DatagramOut {
 public:
  explicit SocketOut(int fd) : fd_(fd) {}
  void Send(const std::uint8_t* data, std::size_t len) override {
    // Loss is what the run measures; a refused send (nothing listening
    // yet) is covered by the peer's repetitions.
    (void)::send(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  int fd_;
};

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool EnsureDescriptors(int needed, std::string& error) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = ErrnoText("getrlimit");
    return false;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(needed)) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(needed)) {
    error = std::to_string(needed - kSpareDescriptors) + " peers need " + std::to_string(needed) +
            " descriptors; the limit is " + std::to_string(limit.rlim_cur) +
            " (ulimit -n): run fewer peers per process";
    return false;
  }
  return true;
}

}  // namespace

PeerPool::~PeerPool() {
  Join();
  for (const auto& worker : workers_) {
    if (worker->epoll_fd >= 0) ::close(worker->epoll_fd);
  }
  for (const int fd : fds_) ::close(fd);
}

bool PeerPool::Open(const LoadOptions& options, Script script, std::string& error) {
  options_ = options;
  script_ = script;
  const int count = options.peers;
  if (!EnsureDescriptors(count + kSpareDescriptors, error)) return false;

  std::uint8_t seed[16];
  std::uint32_t peer_base = 0;
  std::uint32_t uid_base = 0;
  if (!client::RandomBytes(seed, sizeof seed) || !client::RandomBytes(&peer_base, 4) ||
      !client::RandomBytes(&uid_base, 4)) {
    error = "no random bytes for the peers' identities";
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr = options.address;
  server.sin_port = htons(options.port);

  peers_.reserve(static_cast<std::size_t>(count));
  fds_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr =
        htonl(ntohl(options.source.s_addr) + static_cast<std::uint32_t>(i / options.per_address));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = ErrnoText("socket");
      return false;
    }
    fds_.push_back(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      error = ErrnoText(("bind " + PeerAddress(static_cast<std::size_t>(i))).c_str());
      return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      error = ErrnoText("connect");
      return false;
    }
    PeerSetup setup;
    setup.script = script;
    setup.echo_target = options.echo_target;
    setup.index = i;
    // Positive, distinct within the run and unlike any earlier run's.
    setup.peer_num =
        static_cast<std::int32_t>((peer_base & 0x3fffffffu) + static_cast<std::uint32_t>(i) + 1);
    std::memcpy(setup.identity.data(), seed, 12);
    std::memcpy(setup.identity.data() + 12, &i, 4);
    setup.uid = (static_cast<std::int64_t>(uid_base & 0x7fffffu) << 24) + i + 1;
    setup.match_type = options.match_type;
    if (options.mode == Mode::Ping) {
      // Room for 30 pings a second and the odd acknowledgement.
      setup.send_rate = 35;
      setup.send_depth = 3;
    }
    peers_.emplace_back(setup);
  }

  const int threads = std::min(options.threads, count);
  for (int t = 0; t < threads; ++t) {
    auto worker = std::make_unique<Worker>();
    worker->first = static_cast<std::size_t>(count) * static_cast<std::size_t>(t) /
                    static_cast<std::size_t>(threads);
    worker->count = static_cast<std::size_t>(count) * static_cast<std::size_t>(t + 1) /
                        static_cast<std::size_t>(threads) -
                    worker->first;
    worker->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (worker->epoll_fd < 0) {
      error = ErrnoText("epoll_create1");
      workers_.push_back(std::move(worker));
      return false;
    }
    for (std::size_t i = worker->first; i < worker->first + worker->count; ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      if (::epoll_ctl(worker->epoll_fd, EPOLL_CTL_ADD, fds_[i], &event) != 0) {
        error = ErrnoText("epoll_ctl");
        workers_.push_back(std::move(worker));
        return false;
      }
    }
    workers_.push_back(std::move(worker));
  }
  return true;
}

std::string PeerPool::PeerAddress(std::size_t index) const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = "?";
  if (index < fds_.size() &&
      ::getsockname(fds_[index], reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
  }
  return text;
}

void PeerPool::StartWorkers() {
  for (const auto& worker : workers_) {
    Worker* w = worker.get();
    w->thread = std::thread([this, w] { RunWorker(*w); });
  }
}

void PeerPool::SetPingSchedule(double ping_start, double window_start, double window_end) {
  ping_start_ = ping_start;
  window_start_ = window_start;
  window_end_ = window_end;
}

void PeerPool::SetExpiry(Stage goal, double seconds) {
  expiry_goal_ = goal;
  expiry_seconds_ = seconds;
}

void PeerPool::SetPhase(Phase phase) { phase_.store(static_cast<int>(phase), std::memory_order_release); }

bool PeerPool::PhaseDone() const {
  const int phase = phase_.load(std::memory_order_acquire);
  for (const auto& worker : workers_) {
    if (worker->phase_done.load(std::memory_order_acquire) != phase) return false;
  }
  return true;
}

Totals PeerPool::CurrentTotals() const {
  Totals totals;
  for (const auto& worker : workers_) {
    const PeerTally& t = worker->tally;
    totals.established += t.established.load(std::memory_order_relaxed);
    totals.failed += t.failed.load(std::memory_order_relaxed);
    totals.failed_unestablished += t.failed_unestablished.load(std::memory_order_relaxed);
    totals.in_match += t.in_match.load(std::memory_order_relaxed);
    totals.failed_unmatched += t.failed_unmatched.load(std::memory_order_relaxed);
    totals.disconnects_received += t.disconnects_received.load(std::memory_order_relaxed);
  }
  return totals;
}

void PeerPool::Join() {
  if (workers_.empty()) return;
  bool running = false;
  for (const auto& worker : workers_) running = running || worker->thread.joinable();
  if (!running) return;
  SetPhase(Phase::Exit);
  for (const auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void PeerPool::MergeTallies(PeerTally& into) const {
  for (const auto& worker : workers_) {
    const PeerTally& t = worker->tally;
    into.pings_sent += t.pings_sent;
    into.pings_paced += t.pings_paced;
    into.pongs_in_window += t.pongs_in_window;
    into.pongs_answered += t.pongs_answered;
    into.pongs_foreign += t.pongs_foreign;
    into.ping_rtt.Merge(t.ping_rtt);
    for (int k = 0; k < kRpcKinds; ++k) into.rpc_rtt[k].Merge(t.rpc_rtt[k]);
    if (t.first_connect_at > 0 &&
        (into.first_connect_at == 0 || t.first_connect_at < into.first_connect_at)) {
      into.first_connect_at = t.first_connect_at;
    }
    if (t.last_match_at > into.last_match_at) into.last_match_at = t.last_match_at;
  }
}

std::uint64_t PeerPool::pings_behind() const {
  std::uint64_t behind = 0;
  for (const auto& worker : workers_) behind += worker->pings_behind;
  return behind;
}

void PeerPool::RunWorker(Worker& worker) {
  std::vector<std::uint8_t> buffer(65536);
  std::vector<epoll_event> events(256);
  PeerTally& tally = worker.tally;
  const std::size_t begin = worker.first;
  const std::size_t end = worker.first + worker.count;
  // In-flight handshakes are bounded per worker by its share of the window.
  const std::size_t window =
      std::max<std::size_t>(1, static_cast<std::size_t>(options_.window) / workers_.size());
  std::size_t next_start = begin;
  double next_sweep = 0;

  // Pings go round the worker's peers in order, evenly spaced, each worker
  // offset from the others so that the server sees a steady stream.
  const double ping_interval = 1.0 / (options_.rate * static_cast<double>(worker.count));
  std::size_t ping_cursor = begin;
  // The n-th ping is due at first_ping_at + n * interval, counted rather
  // than summed so that no rounding drifts the schedule.
  double first_ping_at = 0;
  std::uint64_t pings_due = 0;
  double next_ping_at = -1;
  std::size_t worker_index = 0;
  while (workers_[worker_index].get() != &worker) ++worker_index;
  const double ping_offset = ping_interval * static_cast<double>(worker_index) /
                             static_cast<double>(workers_.size());

  while (true) {
    const auto phase = static_cast<Phase>(phase_.load(std::memory_order_acquire));
    if (phase == Phase::Exit) break;
    if (phase == Phase::Ping && next_ping_at < 0) {
      tally.window_start = window_start_;
      tally.window_end = window_end_;
      first_ping_at = ping_start_ + ping_offset;
      next_ping_at = first_ping_at;
    }
    double now = client::MonotonicSeconds();
    int wait_ms = static_cast<int>((next_sweep - now) * 1000);
    if (phase == Phase::Ping && now < window_end_) {
      const int ping_ms = static_cast<int>((next_ping_at - now) * 1000);
      if (ping_ms < wait_ms) wait_ms = ping_ms;
    }
    wait_ms = std::clamp(wait_ms, 0, 10);
    const int ready = ::epoll_wait(worker.epoll_fd, events.data(), static_cast<int>(events.size()),
                                   wait_ms);
    now = client::MonotonicSeconds();
    for (int e = 0; e < ready; ++e) {
      const std::size_t i = static_cast<std::size_t>(events[static_cast<std::size_t>(e)].data.u64);
      LoadPeer& peer = peers_[i];
      SocketOut out(fds_[i]);
      for (int k = 0; k < kReceivesPerWake; ++k) {
        const ssize_t got = ::recv(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) break;
        peer.Input(buffer.data(), static_cast<std::size_t>(got), now, tally);
      }
      peer.Update(now, out, tally);
    }

    if (phase == Phase::Ping) {
      if (now - next_ping_at > kMostBehind && next_ping_at < window_end_) {
        const auto skipped = static_cast<std::uint64_t>((now - next_ping_at) / ping_interval);
        worker.pings_behind += skipped;
        pings_due += skipped;
        next_ping_at = first_ping_at + static_cast<double>(pings_due) * ping_interval;
      }
      while (next_ping_at <= now && next_ping_at < window_end_) {
        SocketOut out(fds_[ping_cursor]);
        peers_[ping_cursor].SendPing(now, out, tally);
        if (++ping_cursor == end) ping_cursor = begin;
        next_ping_at = first_ping_at + static_cast<double>(++pings_due) * ping_interval;
      }
    }

    if (now < next_sweep) continue;
    next_sweep = now + kSweepInterval;
    if (phase == Phase::Establish || phase == Phase::Ping) {
      std::size_t in_flight = 0;
      for (std::size_t i = begin; i < next_start; ++i) in_flight += peers_[i].handshaking() ? 1 : 0;
      while (next_start < end && in_flight < window) {
        SocketOut out(fds_[next_start]);
        peers_[next_start].Start(now, out, tally);
        in_flight += peers_[next_start].handshaking() ? 1 : 0;
        ++next_start;
      }
    }
    const int acted = worker.phase_done.load(std::memory_order_relaxed);
    if (phase == Phase::Expire && acted != static_cast<int>(Phase::Expire)) {
      for (std::size_t i = begin; i < end; ++i) {
        peers_[i].Expire(expiry_goal_, expiry_seconds_, tally);
      }
    }
    if (phase == Phase::Stop && acted != static_cast<int>(Phase::Stop)) {
      for (std::size_t i = begin; i < end; ++i) peers_[i].BeginDisconnect();
    }
    bool disconnects_left = false;
    for (std::size_t i = begin; i < end; ++i) {
      SocketOut out(fds_[i]);
      peers_[i].Update(now, out, tally);
      disconnects_left = disconnects_left || peers_[i].disconnect_pending();
    }
    if (phase != Phase::Stop || !disconnects_left) {
      worker.phase_done.store(static_cast<int>(phase), std::memory_order_release);
    }
  }
}

}  // namespace krv::load
