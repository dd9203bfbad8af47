#include "main/server_setup.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>

#include "bans/ban_file.h"
#include "clock/clock.h"
#include "log/log.h"
#include "main/version.h"

namespace krv {

namespace {

constexpr int kReceiveBufferBytes = 1 << 20;

// How long the control thread waits for the lobby to run a command: a
// turn lasts some milliseconds, so only a lobby that hangs makes it wait
// that long.
constexpr std::chrono::seconds kControlWait{10};

// Socket threads pay where a core is free for them, and only under load:
// "auto" starts them when this process may run on at least
// kSocketThreadsFromCpus CPUs, and the socket work hands them the work
// only while the lobby thread could not carry it itself. The sender
// threads carry most of the kernel's work (on loopback, the delivery to
// the receiving socket too), so where there are cores for it the sending
// is shared, each sender with the peers of its own: one below four CPUs,
// then one for each CPU past the lobby's and the receiver's, up to
// kMostSenders.
constexpr int kSocketThreadsFromCpus = 2;
constexpr int kTwoSendersFromCpus = 4;
constexpr int kMostSenders = 4;

void ReportErrno(const char* what) {
  LogBare(LogPriority::kFailure, "%s: %s", what, std::strerror(errno));
}

int AllowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return CPU_COUNT(&allowed);
}

// How many sender threads to run; 0 for none (the socket work stays on
// the lobby thread).
int SenderThreads(const std::string& setting) {
  if (setting == "off") return 0;
  const int cpus = AllowedCpus();
  if (setting == "auto" && cpus < kSocketThreadsFromCpus) return 0;
  if (cpus < kTwoSendersFromCpus) return 1;
  return std::min(cpus - 2, kMostSenders);
}

// Sixteen draws from the random device, the low byte of each. Should the
// device be unavailable, the kernel's random source stands in; false only
// when neither can be had.
bool DrawIdentity(std::array<std::uint8_t, 16>& identity, std::string& error) {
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

}  // namespace

LobbySocket::~LobbySocket() {
  if (fd >= 0) ::close(fd);
}

int OpenLobbySocket(const Settings& settings, LobbySocket& sock, sockaddr_in& bound) {
  sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) {
    ReportErrno("socket");
    return 1;
  }
  // Room for the bursts a full room's match start sets off: thousands of
  // clients answering at once would otherwise overflow the default buffer
  // while a turn runs, and every datagram lost there costs its sender half
  // a second. The kernel caps the size at net.core.rmem_max; a smaller
  // buffer only means more such losses, so the result is not checked.
  const int receive_buffer = kReceiveBufferBytes;
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // No SO_REUSEADDR: on a UDP socket it would let any other local process
  // bind the same port and receive the clients' datagrams in the server's
  // place. UDP leaves no TIME_WAIT behind, so a restart binds at once.
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(settings.port);
  if (inet_pton(AF_INET, settings.bind.c_str(), &bound.sin_addr) != 1) {
    LogBare(LogPriority::kFailure, "bad --bind");
    return 2;
  }
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    ReportErrno("bind");
    return 1;
  }
  LogEvent("lobby udp://%s:%u (Ctrl-C p/ sair)", settings.bind.c_str(),
           static_cast<unsigned>(settings.port));
  return 0;
}

void StartSocketWorkFor(SocketWork& work, const Settings& settings, int sock,
                        std::atomic<std::uint64_t>& sent) {
  const int senders = SenderThreads(settings.io_threads);
  const SocketMode mode = senders == 0                   ? SocketMode::kInline
                          : settings.io_threads == "auto" ? SocketMode::kAuto
                                                          : SocketMode::kThreads;
  std::string error;
  if (!StartSocketWork(work, mode, sock, senders, sent, error)) {
    LogWarning("threads de socket indisponíveis (%s); a lobby faz o trabalho de socket",
               error.c_str());
  }
}

SendPath::SendPath(UdpSink& udp, PcapWriter& pcap, const Settings& settings)
    : recording(udp, pcap),
      // The packing comes first, so that the recording shows the datagrams
      // as they go on the wire.
      coalescer(settings.pcap.empty() ? static_cast<DatagramSink&>(udp) : recording) {
  head = &udp;
  // The recording sees every datagram as it is queued for sending, in the
  // order of sending.
  if (!settings.pcap.empty()) head = &recording;
  if (settings.coalesce == "on") head = &coalescer;
}

void ConfigureLobby(ServerCtx& ctx, const Settings& settings, const PeerTableLimits& limits,
                    const IdCounterStart& ids) {
  ctx.peers.capacity = limits.capacity;
  ctx.peers.idle_seconds = limits.idle_seconds;
  ctx.peers.per_address = static_cast<std::size_t>(settings.peers_per_address);
  ctx.peers.per_subnet = static_cast<std::size_t>(settings.peers_per_subnet);
  ctx.peers.login_seconds = settings.login_timeout;
  ctx.peers.silence_seconds = settings.silence_timeout;
  ctx.peers.logins_per_address = static_cast<std::size_t>(settings.logins_per_address);
  ctx.peers.logins_per_subnet = static_cast<std::size_t>(settings.logins_per_subnet);
  ctx.peers.yield_silence = settings.yield_silence;
  ctx.rate_limits.capacity = limits.rate_capacity;
  ctx.max_bots = settings.bots;
  ctx.match_size = settings.match_size;
  ctx.bot_fill_interval = settings.bot_fill_interval;
  ctx.selection_timeout = settings.selection_timeout;
  ctx.launch_delay = settings.launch_delay;
  ctx.rejoin_grace = settings.rejoin_grace;
  ctx.offline_bots = settings.offline_bots;
  ctx.debug_rpcs = settings.debug_rpcs;
  ctx.next_client_id = ids.first_client_id;
  ctx.zone_host = AnnouncedZoneHost(settings);
  if (ctx.zone_host == "0.0.0.0") {
    // Listening on every address is fine; announcing it is not: players
    // would be told to connect to 0.0.0.0 when their match begins.
    LogWarning(
        "aviso: BeginMatch anunciaria a zona em 0.0.0.0; informe o endereço "
        "público com --zone-host");
  }
  ctx.zone_port = settings.zone_port;
}

bool DrawServerIdentity(ServerIdentity& server) {
  std::string error;
  if (DrawIdentity(server.identity, error)) return true;
  LogBare(LogPriority::kFailure, "random_device: %s", error.c_str());
  return false;
}

void SetUpModeration(Moderation& moderation, SharedBans& shared, ServerCtx& ctx,
                     const Settings& settings) {
  moderation.ban_path = BanFilePath(settings.accounts_file);
  moderation.shared = &shared;
  moderation.version = kVersionNumber;
  moderation.commit = kVersionCommit;
  moderation.started_at = MonotonicSeconds();
  (void)LoadBans(ctx, moderation, std::time(nullptr), false);
}

ControlChannel::~ControlChannel() { CloseControl(*this); }

bool OpenControl(ControlChannel& control, const Settings& settings) {
  control.path = ControlSocketPath(settings, std::getenv("RUNTIME_DIRECTORY"));
  if (control.path.empty()) return true;
  std::string error;
  if (control.server.Open(control.path, error)) return true;
  LogFailure("%s", error.c_str());
  return false;
}

void StartControl(ControlChannel& control) {
  if (control.path.empty()) return;
  ControlMailbox& mailbox = control.mailbox;
  const auto handler = [&mailbox](const ControlRequest& request, uid_t peer_uid) {
    ControlJob job;
    job.request = request;
    job.operator_uid = peer_uid;
    if (!mailbox.Run(job, kControlWait)) {
      return ControlError(request.json, "o servidor não respondeu ao comando");
    }
    return job.reply;
  };
  std::string error;
  if (control.server.Start(handler, error)) {
    LogEvent("controle: unix:%s", control.path.c_str());
  } else {
    LogFailure("%s; seguindo sem socket de controle", error.c_str());
    control.server.Stop();
  }
}

void CloseControl(ControlChannel& control) {
  control.mailbox.Close();
  control.server.Stop();
}

std::unique_ptr<HttpServer> MakeHttpServer(const Settings& settings, const LobbyMetrics& metrics,
                                           const SharedBans& bans) {
  auto http = std::make_unique<HttpServer>(settings.http_bind, settings.http_port,
                                           settings.accounts_file, settings.web_file,
                                           settings.trusted_proxies,
                                           static_cast<std::size_t>(settings.http_per_subnet));
  http->ShowLobbyMetrics(&metrics);
  http->ShowBuild(kVersionNumber, kVersionCommit);
  http->UseBans(&bans);
  http->SetRegistrationsPerNetworkDay(
      static_cast<std::uint32_t>(settings.http_registrations_per_subnet));
  return http;
}

bool StartHttp(HttpServer& http, const Settings& settings) {
  if (settings.no_http) return true;
  std::string error;
  if (http.Start(error)) return true;
  LogFailure("HTTP desativado por falha: %s", error.c_str());
  return false;
}

}  // namespace krv
