#include "main/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http_server/http_server.h"
#include "lobby/lobby.h"
#include "main/capture.h"
#include "main/message_handler.h"

namespace krv {

volatile std::sig_atomic_t g_stop = 0;

void OnSig(int) { g_stop = 1; }

double NowSecs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string PeerKey(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

void RemovePeerSession(ServerCtx& ctx, Peer& peer) {
  if (peer.client_id >= 0) DisconnectClientFromRoom(ctx, peer.client_id, NowSecs());
  peer.established = false;
  peer.client_id = -1;
  peer.user_id = 0;
  peer.next_send_seq = 1;
  peer.next_ack_seq = 0;
  peer.version_check_sent = false;
  ResetTransport(peer);
}

namespace {

constexpr std::size_t kReceiveBufferBytes = 65536;
constexpr std::uint32_t kRateWindowLimit = 40;
constexpr std::uint32_t kRateStrikesBeforeBlock = 2;
constexpr double kRateBlockSeconds = std::min(3 * 5.0, 60.0);
constexpr int kLoopWaitMillis = 50;
constexpr char kTimeoutReason[] = "Reliable message timeout";

void ReportErrno(const char* what) { std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno)); }

// Sixteen draws from the random device, the low byte of each. Should the
// device be unavailable, the kernel's random source stands in; false only
// when neither can be had.
bool DrawServerIdentity(std::array<std::uint8_t, 16>& identity, std::string& error) {
  try {
    std::random_device device("default");
    for (auto& byte : identity) byte = static_cast<std::uint8_t>(device() & 0xff);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::size_t filled = 0;
  while (filled < identity.size()) {
    const ssize_t got = ::getrandom(identity.data() + filled, identity.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// Services retransmissions of every peer and drops the ones that timed out.
// After a drop the walk starts again from the first peer.
void ServiceAllPeers(ServerCtx& ctx, double now) {
  bool restart = true;
  while (restart) {
    restart = false;
    for (auto it = ctx.peers.begin(); it != ctx.peers.end(); ++it) {
      Peer& peer = it->second;
      if (ServiceReliable(ctx.sock, peer, now)) continue;
      std::fprintf(stderr, "[krvserv] drop peer client=%d peerNum=%d: %s\n", peer.client_id,
                   peer.peer_num, kTimeoutReason);
      Bytes body;
      AppendString(body, kTimeoutReason);
      SendSystemTo(ctx.sock, peer, kSysDisconnect, body);
      RemovePeerSession(ctx, peer);
      ctx.peers.erase(it);
      restart = true;
      break;
    }
  }
}

struct Process {
  std::FILE* capture = nullptr;
  std::array<std::uint8_t, 16> server_identity{};
  std::int32_t server_peer_num = 1;
};

void IntakeDatagram(ServerCtx& ctx, Process& process, const sockaddr_in& from,
                    const std::uint8_t* data, std::size_t n) {
  const std::string key = PeerKey(from);
  Peer& peer = ctx.peers[key];
  peer.addr = from;
  const double t = NowSecs();
  if (!RateLimitAccept(peer, t)) return;
  if (process.capture != nullptr) WriteCaptureRecord(process.capture, data, n);
  std::vector<std::string> removals;
  DatagramScope scope{ctx, peer, key, process.server_identity, process.server_peer_num, removals};
  SplitDatagram(data, n, [&](const Msg& msg) { HandleMessage(scope, msg); });
  for (const std::string& gone : removals) ctx.peers.erase(gone);
}

}  // namespace

bool RateLimitAccept(Peer& peer, double t) {
  if (peer.blocked_until > t) return false;
  if (peer.rate_window_start == 0 || t - peer.rate_window_start >= 1.0) {
    peer.rate_window_start = t;
    peer.rate_window_count = 1;
    return true;
  }
  ++peer.rate_window_count;
  if (peer.rate_window_count <= kRateWindowLimit) return true;
  ++peer.rate_strikes;
  if (peer.rate_strikes > kRateStrikesBeforeBlock) {
    peer.rate_strikes = 0;
    peer.blocked_until = t + kRateBlockSeconds;
  }
  return false;
}

int RunServer(const Settings& settings) {
  Process process;
  if (!settings.capture.empty()) {
    process.capture = OpenCaptureFile(settings.capture);
    if (process.capture == nullptr) ReportErrno("fopen capture");
  }
  const auto close_capture = [&process] {
    if (process.capture != nullptr) std::fclose(process.capture);
    process.capture = nullptr;
  };

  std::signal(SIGINT, OnSig);
  std::signal(SIGTERM, OnSig);

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    ReportErrno("socket");
    close_capture();
    return 1;
  }
  // No SO_REUSEADDR: on a UDP socket it would let any other local process
  // bind the same port and receive the clients' datagrams in the server's
  // place. UDP leaves no TIME_WAIT behind, so a restart binds at once.
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(settings.port);
  if (inet_pton(AF_INET, settings.bind.c_str(), &bind_addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad --bind\n");
    ::close(sock);
    close_capture();
    return 2;
  }
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    ReportErrno("bind");
    ::close(sock);
    close_capture();
    return 1;
  }
  std::fprintf(stderr, "[krvserv] lobby udp://%s:%u (Ctrl-C p/ sair)\n", settings.bind.c_str(),
               static_cast<unsigned>(settings.port));

  auto ctx = std::make_unique<ServerCtx>();
  ctx->sock = sock;
  ctx->max_bots = settings.bots;
  ctx->match_size = settings.match_size;
  ctx->bot_fill_interval = settings.bot_fill_interval;
  ctx->selection_timeout = settings.selection_timeout;
  ctx->launch_delay = settings.launch_delay;
  ctx->rejoin_grace = settings.rejoin_grace;
  ctx->offline_bots = settings.offline_bots;
  ctx->zone_host = settings.bind;
  ctx->zone_port = settings.zone_port;

  std::string identity_error;
  if (!DrawServerIdentity(process.server_identity, identity_error)) {
    std::fprintf(stderr, "random_device: %s\n", identity_error.c_str());
    close_capture();
    ::close(sock);
    return 1;
  }

  auto http = std::make_unique<HttpServer>(settings.http_bind, settings.http_port,
                                           settings.accounts_file, settings.web_file,
                                           settings.trusted_proxies);
  if (!settings.no_http) {
    std::string error;
    if (!http->Start(error)) {
      std::fprintf(stderr, "[krvserv] HTTP desativado por falha: %s\n", error.c_str());
      close_capture();
      ::close(sock);
      return 1;
    }
  }

  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  while (!g_stop) {
    const double now = NowSecs();
    UpdateRooms(*ctx, now);
    ServiceAllPeers(*ctx, now);

    pollfd pfd{sock, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kLoopWaitMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ReportErrno("poll");
      break;
    }
    if (ready == 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(sock, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0 || from.sin_family != AF_INET) continue;
    IntakeDatagram(*ctx, process, from, buffer.data(), static_cast<std::size_t>(got));
  }

  http->Stop();
  close_capture();
  ::close(sock);
  return 0;
}

}  // namespace krv
