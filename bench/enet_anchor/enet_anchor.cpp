// enet_anchor: the reliable-UDP library a developer would otherwise pick,
// in the shape of krvserv's ping, as a benchmark anchor. Built only when
// the library is installed (bench only; the server never links it).
//
//   enet_anchor server --port P [--peers 4095]
//       one host on 127.0.0.1:P, one thread, answering every packet with
//       the same bytes on the same channel, unreliably, until SIGTERM;
//   enet_anchor ping --port P [--peers 1000] [--rate 30] [--duration 5]
//                    [--warmup 1] [--threads 4] [--timeout 60]
//                    [--server-pid PID]
//       that many peers, split over one client host per thread, each
//       sending an 8-byte ping at the rate, evenly spread; it reports the
//       lines krvload ping prints ("  pongs per second  ...", "  round trip
//       ms     p50 ...", and with a server pid "  server cpu  ...", its user
//       and system time over the measured window) so that bench/run.sh
//       reads both alike.
//
// One host holds at most 4095 peers (the protocol's peer id has 12 bits):
// the server refuses more, and so does each client thread.
#include <enet/enet.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxHostPeers = 4095;
// Connects under way at once, per client thread.
constexpr int kConnectWindow = 128;
// How long the clients go on receiving after the window closes, so that pings sent near its end
// can still be counted as answered.
constexpr double kDrainSeconds = 1.0;

// The handler only sets this flag. The loops poll it between calls, so the server may take up to
// its 50 ms wait to notice.
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Monotonic seconds, unmoved by changes to the wall clock. Send stamps, window limits and
// deadlines all use this one clock and can be compared across the threads.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Options {
  std::string mode;
  int port = 0;
  int peers = 0;
  double rate = 30;
  double duration = 5;
  double warmup = 1;
  int threads = 4;
  double timeout = 60;
  int server_pid = 0;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.mode = argv[1];
  if (options.mode != "server" && options.mode != "ping") return false;
  options.peers = options.mode == "server" ? kMaxHostPeers : 1000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    char* end = nullptr;
    const double value = std::strtod(argv[i + 1], &end);
    if (end == argv[i + 1] || *end != '\0' || !(value > 0)) return false;
    if (name == "--port") {
      options.port = static_cast<int>(value);
    } else if (name == "--peers") {
      options.peers = static_cast<int>(value);
    } else if (name == "--rate") {
      options.rate = value;
    } else if (name == "--duration") {
      options.duration = value;
    } else if (name == "--warmup") {
      options.warmup = value;
    } else if (name == "--threads") {
      options.threads = static_cast<int>(value);
    } else if (name == "--timeout") {
      options.timeout = value;
    } else if (name == "--server-pid") {
      options.server_pid = static_cast<int>(value);
    } else {
      return false;
    }
  }
  if (argc % 2 != 0) return false;
  return options.port > 0 && options.port < 65536 && options.peers > 0 && options.threads > 0 &&
         options.threads <= 64;
}

// The user and system time of process `pid` in seconds, from
// /proc/PID/stat; negative when it cannot be read.
double ProcessCpuSeconds(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // The name in parentheses may hold spaces: the fields follow its last ')'.
  const char* rest = read ? std::strrchr(line, ')') : nullptr;
  if (rest == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void SleepUntil(double when) {
  while (!g_stop && Now() < when) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

ENetAddress Loopback(int port) {
  ENetAddress address{};
  enet_address_set_host_ip(&address, "127.0.0.1");
  // ENet takes the port in host byte order, so there is no htons.
  address.port = static_cast<enet_uint16>(port);
  return address;
}

int RunServer(const Options& options) {
  if (options.peers > kMaxHostPeers) {
    std::fprintf(stderr, "enet_anchor: one host holds at most %d peers\n", kMaxHostPeers);
    return 2;
  }
  const ENetAddress address = Loopback(options.port);
  // One channel, and zeros for no bandwidth limit in either direction.
  ENetHost* host = enet_host_create(&address, static_cast<std::size_t>(options.peers), 1, 0, 0);
  if (host == nullptr) {
    std::fprintf(stderr, "enet_anchor: cannot create the host on port %d\n", options.port);
    return 1;
  }
  std::printf("enet_anchor server udp://127.0.0.1:%d\n", options.port);
  std::fflush(stdout);
  unsigned long long answered = 0;
  ENetEvent event;
  while (!g_stop) {
    // The server's loop shape: wait up to 50 ms, then take all that came.
    int got = enet_host_service(host, &event, 50);
    // enet_host_check_events only hands out events already queued. The pongs queued in this loop
    // go out with the next enet_host_service call.
    while (got > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        // The bytes are copied into the new packet, so the received one can be destroyed below.
        // Flags of 0 make the pong unreliable.
        ENetPacket* pong =
            enet_packet_create(event.packet->data, event.packet->dataLength, 0);
        if (pong != nullptr && enet_peer_send(event.peer, event.channelID, pong) == 0) {
          ++answered;
        }
        enet_packet_destroy(event.packet);
      }
      got = enet_host_check_events(host, &event);
    }
  }
  enet_host_destroy(host);
  std::printf("enet_anchor server: %llu pings answered\n", answered);
  return 0;
}

// Each client thread fills its own tally without locking; RunPing adds them up after joining the
// threads.
struct Tally {
  unsigned long long sent_in_window = 0;
  unsigned long long pongs_in_window = 0;
  unsigned long long answered = 0;  // of the pings sent in the window
  std::vector<float> rtt_ms;        // of those
};

struct Shared {
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<double> ping_start{0};  // 0 until every peer is connected
  // Plain doubles, written before ping_start is stored: a thread that has loaded a nonzero
  // ping_start sees both values.
  double window_start = 0;
  double window_end = 0;
};

void RunClientThread(const Options& options, int peers, Shared& shared, Tally& tally) {
  ENetHost* host = enet_host_create(nullptr, static_cast<std::size_t>(peers), 1, 0, 0);
  if (host == nullptr) {
    shared.failed += peers;
    return;
  }
  const ENetAddress address = Loopback(options.port);
  std::vector<ENetPeer*> list;
  const double connect_deadline = Now() + options.timeout;
  int connected = 0;
  int asked = 0;  // connects started
  ENetEvent event;
  double start = 0;
  // Connect, then wait for the common start time, serving the host meanwhile.
  // A burst of thousands of connects overflows the server's socket buffer,
  // and ENet gives up on a connect that goes unanswered, so connects are
  // started a window at a time, and one given up is started anew until the
  // deadline: a run measures the peers it asked for.
  while (!g_stop && (start = shared.ping_start.load()) == 0) {
    while (asked < peers && asked - connected < kConnectWindow) {
      ENetPeer* peer = enet_host_connect(host, &address, 1, 0);
      ++asked;
      if (peer == nullptr) {
        ++shared.failed;
        continue;
      }
      list.push_back(peer);
    }
    if (enet_host_service(host, &event, 5) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        ++connected;
        ++shared.connected;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT && Now() < connect_deadline) {
        for (ENetPeer*& peer : list) {
          if (peer != event.peer) continue;
          ENetPeer* again = enet_host_connect(host, &address, 1, 0);
          if (again != nullptr) peer = again;
          break;
        }
      }
    }
    if (connected < peers && Now() > connect_deadline) break;
  }
  const double interval = 1.0 / options.rate;
  const double step = interval / static_cast<double>(std::max<std::size_t>(list.size(), 1));
  std::size_t next_peer = 0;
  double next_time = start;
  const double end = shared.window_end + kDrainSeconds;
  while (start > 0 && !g_stop) {
    const double now = Now();
    if (now >= end) break;
    bool sent = false;
    while (!list.empty() && next_time <= now && next_time < shared.window_end) {
      double stamp = now;
      ENetPacket* ping = enet_packet_create(&stamp, sizeof stamp, 0);
      if (ping != nullptr && enet_peer_send(list[next_peer], 0, ping) == 0 &&
          now >= shared.window_start && now < shared.window_end) {
        ++tally.sent_in_window;
      }
      sent = true;
      next_peer = (next_peer + 1) % list.size();
      next_time += step;
    }
    if (sent) enet_host_flush(host);
    int got = enet_host_service(host, &event, 0);
    if (got == 0) got = enet_host_service(host, &event, 1);
    while (got > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        const double received = Now();
        double stamp = 0;
        if (event.packet->dataLength == sizeof stamp) {
          std::memcpy(&stamp, event.packet->data, sizeof stamp);
          if (received >= shared.window_start && received < shared.window_end) {
            ++tally.pongs_in_window;
          }
          if (stamp >= shared.window_start && stamp < shared.window_end) {
            ++tally.answered;
            tally.rtt_ms.push_back(static_cast<float>((received - stamp) * 1000.0));
          }
        }
        enet_packet_destroy(event.packet);
      }
      got = enet_host_check_events(host, &event);
    }
  }
  for (ENetPeer* peer : list) enet_peer_disconnect_now(peer, 0);
  enet_host_flush(host);
  enet_host_destroy(host);
}

int RunPing(const Options& options) {
  const int threads = std::min(options.threads, options.peers);
  if ((options.peers + threads - 1) / threads > kMaxHostPeers) {
    std::fprintf(stderr, "enet_anchor: at most %d peers per thread; give more --threads\n",
                 kMaxHostPeers);
    return 2;
  }
  std::printf("enet_anchor ping udp://127.0.0.1:%d: %d peers, %g pings/s each, %g s measured "
              "after %g s\n",
              options.port, options.peers, options.rate, options.duration, options.warmup);
  std::fflush(stdout);
  Shared shared;
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const double begin = Now();
  for (int t = 0; t < threads; ++t) {
    const int share = options.peers / threads + (t < options.peers % threads ? 1 : 0);
    workers.emplace_back(RunClientThread, std::cref(options), share, std::ref(shared),
                         std::ref(tallies[static_cast<std::size_t>(t)]));
  }
  const double deadline = begin + options.timeout;
  while (!g_stop && Now() < deadline &&
         shared.connected.load() + shared.failed.load() < options.peers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int connected = shared.connected.load();
  std::printf("  established       %d of %d in %.1f s\n", connected, options.peers,
              Now() - begin);
  std::fflush(stdout);
  const bool all = connected == options.peers;
  // Every thread is told the times before the start is published.
  const double ping_start = all ? Now() + 0.2 : -1;
  shared.window_start = ping_start + options.warmup;
  shared.window_end = shared.window_start + options.duration;
  shared.ping_start.store(all ? ping_start : -1);
  double cpu_from = -1, cpu_to = -1, cpu_span = 0;
  if (all && options.server_pid > 0) {
    SleepUntil(shared.window_start);
    cpu_from = ProcessCpuSeconds(options.server_pid);
    const double from = Now();
    SleepUntil(shared.window_end);
    cpu_to = ProcessCpuSeconds(options.server_pid);
    cpu_span = Now() - from;
  }
  for (auto& worker : workers) worker.join();
  if (!all) {
    std::printf("result: FAILED: %d of %d peers did not connect\n", options.peers - connected,
                options.peers);
    return 1;
  }
  Tally total;
  for (const Tally& t : tallies) {
    total.sent_in_window += t.sent_in_window;
    total.pongs_in_window += t.pongs_in_window;
    total.answered += t.answered;
    total.rtt_ms.insert(total.rtt_ms.end(), t.rtt_ms.begin(), t.rtt_ms.end());
  }
  std::sort(total.rtt_ms.begin(), total.rtt_ms.end());
  const auto quantile = [&](double q) -> double {
    if (total.rtt_ms.empty()) return 0;
    const auto index = static_cast<std::size_t>(q * static_cast<double>(total.rtt_ms.size() - 1));
    return total.rtt_ms[index];
  };
  const auto sent = total.sent_in_window;
  const auto answered = std::min(total.answered, sent);
  std::printf("  pings sent        %llu (%.1f/s)\n", sent,
              static_cast<double>(sent) / options.duration);
  std::printf("  pongs per second  %.1f\n",
              static_cast<double>(total.pongs_in_window) / options.duration);
  std::printf("  answered          %llu, lost %llu (%.2f%%)\n", answered, sent - answered,
              sent ? 100.0 * static_cast<double>(sent - answered) / static_cast<double>(sent) : 0);
  std::printf("  round trip ms     p50 %.3f  p99 %.3f  max %.3f\n", quantile(0.50),
              quantile(0.99), total.rtt_ms.empty() ? 0.0 : total.rtt_ms.back());
  if (cpu_from >= 0 && cpu_to >= 0 && cpu_span > 0) {
    std::printf("  server cpu        %.1f%% of a core over %.1f s\n",
                100.0 * (cpu_to - cpu_from) / cpu_span, cpu_span);
  }
  std::printf("result: ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "enet_anchor server --port P [--peers 4095]\n"
                 "enet_anchor ping --port P [--peers 1000] [--rate 30] [--duration 5] "
                 "[--warmup 1] [--threads 4] [--timeout 60] [--server-pid PID]\n");
    return 2;
  }
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "enet_anchor: enet_initialize failed\n");
    return 1;
  }
  const int status = options.mode == "server" ? RunServer(options) : RunPing(options);
  enet_deinitialize();
  return status;
}
