#include "main/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bans/ban_file.h"
#include "bans/shared_bans.h"
#include "clock/clock.h"
#include "control/control_mailbox.h"
#include "control/control_server.h"
#include "http_server/http_server.h"
#include "log/log.h"
#include "log/log_budget.h"
#include "main/capture.h"
#include "main/coalescer.h"
#include "main/heap_trim.h"
#include "main/intake.h"
#include "main/moderation.h"
#include "main/pcap.h"
#include "main/receive_batch.h"
#include "main/rotating_file.h"
#include "main/service_notify.h"
#include "main/socket_strategy.h"
#include "main/socket_threads.h"
#include "main/turn_log.h"
#include "main/udp_sink.h"
#include "main/version.h"

namespace krv {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_reopen = 0;

void OnSig(int) { g_stop = 1; }
void OnHup(int) { g_reopen = 1; }

namespace {

constexpr int kLoopWaitMillis = 50;
constexpr int kReceiveBufferBytes = 1 << 20;

void ReportErrno(const char* what) {
  LogBare(LogPriority::kFailure, "%s: %s", what, std::strerror(errno));
}

// A turn's work, its wait for datagrams left out, for the turn histogram.
// A turn is filed when the next one begins, so every way a turn ends (a
// wait that timed out, a batch taken in) is counted alike.
struct TurnTiming {
  double started = 0;  // 0: no turn yet
  double waited = 0;   // the loop adds each wait of the turn
};

void BeginTurn(TurnTiming& timing, DurationHistogram& turns, double now) {
  if (timing.started != 0) Observe(turns, now - timing.started - timing.waited);
  timing.started = now;
  timing.waited = 0;
}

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

// The files the server writes as it runs, which a SIGHUP reopens so that
// they can be rotated: the old name is moved away, the signal makes the
// server close it and open the configured name afresh.
struct RunOutputs {
  std::string capture_path;  // empty: no capture
  RotatingFile capture_file;
  RotatingFile* capture = nullptr;  // &capture_file while it records
  PcapWriter* pcap = nullptr;  // the --pcap recording (it knows its path)
  // The service manager, told of readiness, reloads, the status and, every
  // turn, that the lobby and the HTTP thread still make progress.
  ServiceNotifier notifier;
  std::uint64_t turns = 0;
};

void CloseOutputs(RunOutputs& outputs) {
  CloseRotating(outputs.capture_file);
  outputs.capture = nullptr;
}

bool OpenCapture(RunOutputs& outputs) {
  if (!OpenRotating(outputs.capture_file)) return false;
  outputs.capture = &outputs.capture_file;
  return true;
}

// What a SIGHUP does, on the main thread between two turns: every output
// file is closed (its buffered records written out) and opened again by
// its configured name, and the HTTP thread is asked to read the page file
// again. A file that cannot be opened is reported and left closed until
// the next SIGHUP; the server goes on either way.
void ReopenOutputs(RunOutputs& outputs, HttpServer& http) {
  if (!outputs.capture_path.empty()) {
    CloseOutputs(outputs);
    if (!OpenCapture(outputs)) {
      LogFailure("captura não reaberta: %s: %s; seguindo sem captura",
                 outputs.capture_path.c_str(), std::strerror(errno));
    } else {
      LogEvent("captura reaberta: %s", outputs.capture_path.c_str());
    }
  }
  // A pcap that cannot be opened again is reported by ReopenPcap itself.
  if (outputs.pcap != nullptr && !outputs.pcap->file.path.empty() && ReopenPcap(*outputs.pcap)) {
    LogEvent("pcap reaberto: %s", outputs.pcap->file.path.c_str());
  }
  http.RequestPageReload();
}

// The operator's side of a turn: the ban list and the control commands,
// and what a reload does (SIGHUP's work).
struct TurnControl {
  HttpServer& http;
  Moderation& moderation;
  ControlMailbox& mailbox;
  std::function<void()> reopen;
};

// How long the control thread waits for the lobby to run a command: a
// turn lasts some milliseconds, so only a lobby that hangs makes it wait
// that long.
constexpr std::chrono::seconds kControlWait{10};

// Socket threads pay where a core is free for them, and only under load:
// "auto" starts them when this process may run on at least
// kSocketThreadsFromCpus CPUs, and AutoLoop hands them the socket work
// only while the lobby thread could not carry it itself. The
// sender threads carry most of the kernel's work (on loopback, the
// delivery to the receiving socket too), so where there are cores for it
// the sending is shared, each sender with the peers of its own: one below
// four CPUs, then one for each CPU past the lobby's and the receiver's, up
// to kMostSenders.
constexpr int kSocketThreadsFromCpus = 2;
constexpr int kTwoSendersFromCpus = 4;
constexpr int kMostSenders = 4;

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

// What every turn does before it takes datagrams in: the outputs reopened
// when asked, the turn's time taken, the timers, the heap given back once the table has shrunk,
// and the log, the answers and the recording of the turn before written
// out.
void StartTurn(ServerCtx& ctx, RunOutputs& outputs, TurnControl& control, PcapWriter& pcap,
               HeapTrim& heap_trim, TurnTiming& timing) {
  if (g_reopen) {
    g_reopen = 0;
    NotifyReloading(outputs.notifier);
    control.reopen();
    NotifyReloaded(outputs.notifier);
  }
  const double turn = MonotonicSeconds();
  ServiceNotifyTurn(outputs.notifier, turn,
                    ServiceProgress{++outputs.turns, control.http.LoopTurns(),
                                    control.http.Running()},
                    ctx.metrics);
  BeginTurn(timing, ctx.metrics.turn_seconds, turn);
  RunTurnTimers(ctx, turn);
  ModerationTurn(ctx, control.moderation, control.mailbox, std::time(nullptr), control.reopen);
  if (HeapTrimDue(heap_trim, PeerCount(ctx.peers), turn)) TrimHeap();
  FlushLogBudgets(turn);
  FlushTurnLog();
  ctx.sink->Flush();  // packed, recorded, then on the socket
  FlushPcap(pcap);
  if (outputs.capture != nullptr) {
    FlushRotating(*outputs.capture);
    // A write that failed has stopped the capture until the next reopen.
    if (!RotatingOpen(*outputs.capture)) outputs.capture = nullptr;
  }
}

// The turns with every socket call on this thread, until a stop signal
// (true) or a failed wait on the socket (false).
bool InlineLoop(ServerCtx& ctx, const ServerIdentity& server, RunOutputs& outputs,
                TurnControl& control, PcapWriter& pcap, int sock) {
  auto batch = std::make_unique<ReceiveBatch>();
  TurnTiming timing;
  HeapTrim heap_trim;
  while (!g_stop) {
    StartTurn(ctx, outputs, control, pcap, heap_trim, timing);

    if (batch->next == batch->count) {
      pollfd pfd{sock, POLLIN, 0};
      const double wait_start = MonotonicSeconds();
      const int ready = ::poll(&pfd, 1, kLoopWaitMillis);
      timing.waited += MonotonicSeconds() - wait_start;
      if (ready < 0) {
        if (errno == EINTR) continue;
        ReportErrno("poll");
        return false;
      }
      if (ready == 0 || ReceiveDatagrams(sock, *batch) <= 0) continue;
    }
    // What is left of the batch once the turn's intake has taken its time
    // goes first in the next turn, after that turn's timers.
    IntakeBatch(ctx, server, outputs.capture, *batch, MonotonicSeconds, outputs.pcap);
  }
  return true;
}

// Reports a failed wait of the receiver thread, which ends the server.
bool ReceiverFailed(const ReceiverThread& receiver) {
  const int failure = receiver.failure();
  if (failure == 0) return false;
  errno = failure;
  ReportErrno("poll");
  return true;
}

// The same turns, the datagrams coming in from the receiver thread and the
// sink's batches going out through the sender threads.
bool ThreadedLoop(ServerCtx& ctx, const ServerIdentity& server, RunOutputs& outputs,
                  TurnControl& control, PcapWriter& pcap, ReceiverThread& receiver) {
  ReceiveBatch* batch = nullptr;
  TurnTiming timing;
  HeapTrim heap_trim;
  bool stopped_by_signal = true;
  while (!g_stop) {
    StartTurn(ctx, outputs, control, pcap, heap_trim, timing);

    if (batch == nullptr) {
      if (ReceiverFailed(receiver)) {
        stopped_by_signal = false;
        break;
      }
      const double wait_start = MonotonicSeconds();
      batch = receiver.Take(std::chrono::milliseconds(kLoopWaitMillis));
      timing.waited += MonotonicSeconds() - wait_start;
      if (batch == nullptr) continue;
    }
    IntakeBatch(ctx, server, outputs.capture, *batch, MonotonicSeconds, outputs.pcap);
    if (batch->next == batch->count) {
      receiver.GiveBack(batch);
      batch = nullptr;
    }
  }
  if (batch != nullptr) receiver.GiveBack(batch);
  return stopped_by_signal;
}

std::uint64_t DatagramsSoFar(const ServerCtx& ctx) {
  return ctx.metrics.datagrams_received.load(std::memory_order_relaxed) +
         ctx.metrics.datagrams_sent.load(std::memory_order_relaxed);
}

// "auto": the turns of InlineLoop while the lobby thread has room for its
// socket work, those of ThreadedLoop once it has not, as SocketStrategy
// decides at the start of each turn. Handing over waits until this
// thread's own batch is taken in; taking back pauses the receiver, takes
// in what it had read, and lets the senders send all they were handed
// before this thread reads or sends itself. So every datagram is read
// once, and each peer's are taken in and sent in their order.
bool AutoLoop(ServerCtx& ctx, const ServerIdentity& server, RunOutputs& outputs,
              TurnControl& control, PcapWriter& pcap, int sock, ReceiverThread& receiver,
              UdpSink& sink) {
  auto own = std::make_unique<ReceiveBatch>();  // read by this thread
  ReceiveBatch* taken = nullptr;                // from the receiver
  TurnTiming timing;
  HeapTrim heap_trim;
  SocketStrategy strategy;
  bool threads = false;      // the receiver reads the socket
  bool taking_back = false;  // the receiver is pausing; its batches still come
  double waited = 0;         // since the strategy last looked
  bool stopped_by_signal = true;
  while (!g_stop) {
    StartTurn(ctx, outputs, control, pcap, heap_trim, timing);
    const bool want = UpdateSocketStrategy(strategy, MonotonicSeconds(), waited, DatagramsSoFar(ctx));
    waited = 0;
    if (want && !threads && own->next == own->count) {
      sink.UseSenders(true);
      receiver.Resume();
      threads = true;
      taking_back = false;
    } else if (!want && threads && !taking_back) {
      receiver.Pause();
      taking_back = true;
    }
    if (taking_back && taken == nullptr && receiver.Parked()) {
      // Parked: whatever it read is in the ring by now.
      taken = receiver.Take(std::chrono::milliseconds(0));
      if (taken == nullptr) {
        sink.UseSenders(false);
        threads = false;
        taking_back = false;
      }
    }

    if (threads) {
      if (taken == nullptr) {
        if (ReceiverFailed(receiver)) {
          stopped_by_signal = false;
          break;
        }
        const double wait_start = MonotonicSeconds();
        // While taking back, short waits: the receiver parks without a word.
        taken = receiver.Take(std::chrono::milliseconds(taking_back ? 1 : kLoopWaitMillis));
        const double wait = MonotonicSeconds() - wait_start;
        timing.waited += wait;
        waited += wait;
        if (taken == nullptr) continue;
      }
      IntakeBatch(ctx, server, outputs.capture, *taken, MonotonicSeconds, outputs.pcap);
      if (taken->next == taken->count) {
        receiver.GiveBack(taken);
        taken = nullptr;
      }
      continue;
    }
    if (own->next == own->count) {
      pollfd pfd{sock, POLLIN, 0};
      const double wait_start = MonotonicSeconds();
      const int ready = ::poll(&pfd, 1, kLoopWaitMillis);
      const double wait = MonotonicSeconds() - wait_start;
      timing.waited += wait;
      waited += wait;
      if (ready < 0) {
        if (errno == EINTR) continue;
        ReportErrno("poll");
        stopped_by_signal = false;
        break;
      }
      if (ready == 0 || ReceiveDatagrams(sock, *own) <= 0) continue;
    }
    IntakeBatch(ctx, server, outputs.capture, *own, MonotonicSeconds, outputs.pcap);
  }
  if (taken != nullptr) receiver.GiveBack(taken);
  return stopped_by_signal;
}

// Start-up, the loop and shutdown; standard error is buffered throughout.
int Serve(const Settings& settings, const PeerTableLimits& limits, const IdCounterStart& ids) {
  RunOutputs outputs;
  ServerIdentity server;
  outputs.capture_path = settings.capture;
  if (!outputs.capture_path.empty()) {
    if (OpenCaptureFile(outputs.capture_file, outputs.capture_path, settings.capture_size,
                        settings.capture_files)) {
      outputs.capture = &outputs.capture_file;
    } else {
      ReportErrno("fopen capture");
    }
  }
  const auto close_capture = [&outputs] { CloseOutputs(outputs); };

  std::signal(SIGINT, OnSig);
  std::signal(SIGTERM, OnSig);
  // SIGHUP's default would end the process; here it asks for the outputs
  // to be reopened (log rotation) and the page file to be read again.
  std::signal(SIGHUP, OnHup);

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    ReportErrno("socket");
    close_capture();
    return 1;
  }
  // Room for the bursts a full room's match start sets off: thousands of
  // clients answering at once would otherwise overflow the default buffer
  // while a turn runs, and every datagram lost there costs its sender half
  // a second. The kernel caps the size at net.core.rmem_max; a smaller
  // buffer only means more such losses, so the result is not checked.
  const int receive_buffer = kReceiveBufferBytes;
  (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // No SO_REUSEADDR: on a UDP socket it would let any other local process
  // bind the same port and receive the clients' datagrams in the server's
  // place. UDP leaves no TIME_WAIT behind, so a restart binds at once.
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(settings.port);
  if (inet_pton(AF_INET, settings.bind.c_str(), &bind_addr.sin_addr) != 1) {
    LogBare(LogPriority::kFailure, "bad --bind");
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
  LogEvent("lobby udp://%s:%u (Ctrl-C p/ sair)", settings.bind.c_str(),
           static_cast<unsigned>(settings.port));

  auto ctx = std::make_unique<ServerCtx>();
  // The socket threads, when they run; without them the lobby thread makes
  // every socket call itself.
  std::unique_ptr<ReceiverThread> receiver;
  std::vector<std::unique_ptr<SenderThread>> senders;
  std::vector<SenderThread*> sender_list;
  if (const int count = SenderThreads(settings.io_threads); count > 0) {
    std::string error;
    receiver = std::make_unique<ReceiverThread>(sock);
    // In "auto" the lobby thread starts with the socket work itself.
    if (settings.io_threads == "auto") receiver->Pause();
    bool started = receiver->Start(error);
    for (int i = 0; i < count && started; ++i) {
      senders.push_back(std::make_unique<SenderThread>(sock, ctx->metrics.datagrams_sent));
      started = senders.back()->Start(error);
      sender_list.push_back(senders.back().get());
    }
    if (!started) {
      LogWarning("threads de socket indisponíveis (%s); a lobby faz o trabalho de socket",
                 error.c_str());
      receiver.reset();
      senders.clear();
      sender_list.clear();
    }
  }
  // The threads use the socket until they are stopped: every way out that
  // closes it stops them first.
  const auto stop_socket_threads = [&] {
    if (receiver != nullptr) receiver->Stop();
    for (auto& sender : senders) sender->Stop();
  };
  auto sink = senders.empty()
                  ? std::make_unique<UdpSink>(sock, ctx->metrics.datagrams_sent)
                  : std::make_unique<UdpSink>(sock, ctx->metrics.datagrams_sent, sender_list);
  const bool adaptive = receiver != nullptr && settings.io_threads == "auto";
  if (adaptive) sink->UseSenders(false);
  ctx->sink = sink.get();
  // The recording sees every datagram as it is queued for sending, in the
  // order of sending. It stays in the path when the file could not be
  // opened, so that a reopen can start it. The file is opened once nothing
  // can fail any more, so a start that fails leaves the last one alone.
  PcapWriter pcap;
  outputs.pcap = &pcap;
  RecordingSink recording(*sink, pcap);
  if (!settings.pcap.empty()) ctx->sink = &recording;
  // The packing comes first, so that the recording shows the datagrams as
  // they go on the wire.
  Coalescer coalescer(*ctx->sink);
  if (settings.coalesce == "on") ctx->sink = &coalescer;
  ctx->peers.capacity = limits.capacity;
  ctx->peers.idle_seconds = limits.idle_seconds;
  ctx->peers.per_address = static_cast<std::size_t>(settings.peers_per_address);
  ctx->peers.per_subnet = static_cast<std::size_t>(settings.peers_per_subnet);
  ctx->peers.login_seconds = settings.login_timeout;
  ctx->peers.silence_seconds = settings.silence_timeout;
  ctx->peers.logins_per_address = static_cast<std::size_t>(settings.logins_per_address);
  ctx->peers.logins_per_subnet = static_cast<std::size_t>(settings.logins_per_subnet);
  ctx->peers.yield_silence = settings.yield_silence;
  ctx->rate_limits.capacity = limits.rate_capacity;
  ctx->max_bots = settings.bots;
  ctx->match_size = settings.match_size;
  ctx->bot_fill_interval = settings.bot_fill_interval;
  ctx->selection_timeout = settings.selection_timeout;
  ctx->launch_delay = settings.launch_delay;
  ctx->rejoin_grace = settings.rejoin_grace;
  ctx->offline_bots = settings.offline_bots;
  ctx->debug_rpcs = settings.debug_rpcs;
  ctx->next_client_id = ids.first_client_id;
  ctx->zone_host = AnnouncedZoneHost(settings);
  if (ctx->zone_host == "0.0.0.0") {
    // Listening on every address is fine; announcing it is not: players
    // would be told to connect to 0.0.0.0 when their match begins.
    LogWarning(
        "aviso: BeginMatch anunciaria a zona em 0.0.0.0; informe o endereço "
        "público com --zone-host");
  }
  ctx->zone_port = settings.zone_port;

  std::string identity_error;
  if (!DrawServerIdentity(server.identity, identity_error)) {
    LogBare(LogPriority::kFailure, "random_device: %s", identity_error.c_str());
    stop_socket_threads();
    close_capture();
    ::close(sock);
    return 1;
  }

  // The ban list, beside the accounts file, before anything is served.
  SharedBans shared_bans;
  Moderation moderation;
  moderation.ban_path = BanFilePath(settings.accounts_file);
  moderation.shared = &shared_bans;
  moderation.version = kVersionNumber;
  moderation.commit = kVersionCommit;
  moderation.started_at = MonotonicSeconds();
  (void)LoadBans(*ctx, moderation, std::time(nullptr), false);

  // The control socket, for krvctl: a path that cannot be had is a fault
  // of the setup, reported before anything is served.
  ControlMailbox mailbox;
  ControlServer control;
  const char* runtime_directory = std::getenv("RUNTIME_DIRECTORY");
  const std::string control_path = ControlSocketPath(settings, runtime_directory);
  if (!control_path.empty()) {
    std::string error;
    if (!control.Open(control_path, error)) {
      LogFailure("%s", error.c_str());
      stop_socket_threads();
      close_capture();
      ::close(sock);
      return 1;
    }
  }

  auto http = std::make_unique<HttpServer>(settings.http_bind, settings.http_port,
                                           settings.accounts_file, settings.web_file,
                                           settings.trusted_proxies,
                                           static_cast<std::size_t>(settings.http_per_subnet));
  http->ShowLobbyMetrics(&ctx->metrics);
  http->ShowBuild(kVersionNumber, kVersionCommit);
  http->UseBans(&shared_bans);
  http->SetRegistrationsPerNetworkDay(
      static_cast<std::uint32_t>(settings.http_registrations_per_subnet));
  if (!settings.no_http) {
    std::string error;
    if (!http->Start(error)) {
      LogFailure("HTTP desativado por falha: %s", error.c_str());
      stop_socket_threads();
      close_capture();
      ::close(sock);
      return 1;
    }
  }

  if (!control_path.empty()) {
    std::string error;
    const auto handler = [&mailbox](const ControlRequest& request, uid_t peer_uid) {
      ControlJob job;
      job.request = request;
      job.operator_uid = peer_uid;
      if (!mailbox.Run(job, kControlWait)) {
        return ControlError(request.json, "o servidor não respondeu ao comando");
      }
      return job.reply;
    };
    if (control.Start(handler, error)) {
      LogEvent("controle: unix:%s", control_path.c_str());
    } else {
      LogFailure("%s; seguindo sem socket de controle", error.c_str());
      control.Stop();
    }
  }
  TurnControl turn_control{*http, moderation, mailbox, [&] {
                             ReopenOutputs(outputs, *http);
                             (void)LoadBans(*ctx, moderation, std::time(nullptr), true);
                           }};

  if (!settings.pcap.empty()) {
    (void)OpenPcap(pcap, settings.pcap, bind_addr, settings.pcap_size, settings.pcap_files);
  }
  // Ready: the UDP socket is bound and the HTTP service runs. A notify
  // socket that cannot be used is reported; the server serves anyway.
  if (!OpenServiceNotifierFromEnvironment(outputs.notifier)) {
    LogWarning("NOTIFY_SOCKET inutilizável: %s; o gerenciador de serviço não será avisado",
               std::strerror(errno));
  }
  NotifyReady(outputs.notifier, ctx->metrics, MonotonicSeconds());
  // A failed wait on the socket ends the server as a failure, so that a
  // supervisor restarts it.
  const bool stopped_by_signal =
      adaptive ? AutoLoop(*ctx, server, outputs, turn_control, pcap, sock, *receiver, *sink)
      : receiver != nullptr ? ThreadedLoop(*ctx, server, outputs, turn_control, pcap, *receiver)
                            : InlineLoop(*ctx, server, outputs, turn_control, pcap, sock);
  NotifyStopping(outputs.notifier);
  mailbox.Close();
  control.Stop();
  ctx->sink->Flush();  // what the last turn answered
  FlushLogBudgets(std::numeric_limits<double>::infinity());  // what the last minute left out
  stop_socket_threads();
  ctx->sink = nullptr;

  http->Stop();
  close_capture();
  ClosePcap(pcap);
  CloseServiceNotifier(outputs.notifier);
  ::close(sock);
  return stopped_by_signal ? 0 : 1;
}

}  // namespace

int RunServer(const Settings& settings, const PeerTableLimits& limits,
              const IdCounterStart& ids) {
  // The journal's priority prefix only where the journal reads it: in a
  // terminal or a file the lines stay as they have always been.
  LogSettings log;
  log.journal = StderrIsJournal();
  log.quiet = settings.quiet;
  ConfigureLog(log);
  BufferTurnLog();
  const int status = Serve(settings, limits, ids);
  FlushTurnLog();
  return status;
}

}  // namespace krv
