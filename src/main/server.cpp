#include "main/server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "clock/clock.h"
#include "log/log.h"
#include "log/log_budget.h"
#include "main/main_loop.h"
#include "main/run_outputs.h"
#include "main/server_setup.h"
#include "main/socket_work.h"
#include "main/turn_log.h"

namespace krv {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_reopen = 0;

void OnSig(int) { g_stop = 1; }
void OnHup(int) { g_reopen = 1; }

namespace {

// Start-up, the loop and shutdown; standard error is buffered throughout.
// Every resource has its owner, declared in the order that makes the way
// out right: the UDP socket is closed last, after the threads that use it;
// the outputs are closed after the lobby state that writes to them; the
// control thread and its mailbox, and the HTTP service, go first. An early
// return closes what was opened so far; a run that served ends through the
// shutdown below, which the owners then have nothing left to do after.
int Serve(const Settings& settings, const PeerTableLimits& limits, const IdCounterStart& ids) {
  LobbySocket udp;
  RunOutputs outputs;
  OpenCaptureAtStart(outputs, settings.capture, settings.capture_size, settings.capture_files);

  std::signal(SIGINT, OnSig);
  std::signal(SIGTERM, OnSig);
  // SIGHUP's default would end the process; here it asks for the outputs
  // to be reopened (log rotation) and the page file to be read again.
  std::signal(SIGHUP, OnHup);

  sockaddr_in bound{};
  if (const int status = OpenLobbySocket(settings, udp, bound); status != 0) return status;

  auto ctx = std::make_unique<ServerCtx>();
  SocketWork work;
  StartSocketWorkFor(work, settings, udp.fd, ctx->metrics.datagrams_sent);
  SendPath sends(*work.sink, outputs.pcap, settings);
  ctx->sink = sends.head;
  ConfigureLobby(*ctx, settings, limits, ids);

  ServerIdentity server;
  if (!DrawServerIdentity(server)) return 1;
  SharedBans shared_bans;
  Moderation moderation;
  SetUpModeration(moderation, shared_bans, *ctx, settings);
  ControlChannel control;
  if (!OpenControl(control, settings)) return 1;
  const std::unique_ptr<HttpServer> http = MakeHttpServer(settings, ctx->metrics, shared_bans);
  if (!StartHttp(*http, settings)) return 1;
  StartControl(control);
  TurnControl turn_control{*http, moderation, control.mailbox, [&] {
                             ReopenOutputs(outputs, *http);
                             (void)LoadBans(*ctx, moderation, std::time(nullptr), true);
                           }};
  // The recording is opened once nothing can fail any more, so that a
  // start that fails leaves the last one alone.
  if (!settings.pcap.empty()) {
    (void)OpenPcap(outputs.pcap, settings.pcap, bound, settings.pcap_size, settings.pcap_files);
  }
  // Ready: the UDP socket is bound and the HTTP service runs. A notify
  // socket that cannot be used is reported; the server serves anyway.
  if (!OpenServiceNotifierFromEnvironment(outputs.notifier)) {
    LogWarning("NOTIFY_SOCKET inutilizável: %s; o gerenciador de serviço não será avisado",
               std::strerror(errno));
  }
  NotifyReady(outputs.notifier, ctx->metrics, MonotonicSeconds());

  const bool stopped_by_signal = RunMainLoop(*ctx, server, outputs, turn_control, work);

  // Shutdown of a run that served.
  NotifyStopping(outputs.notifier);
  CloseControl(control);
  ctx->sink->Flush();  // what the last turn answered
  FlushLogBudgets(std::numeric_limits<double>::infinity());  // what the last minute left out
  StopSocketWork(work);  // the senders send all they were handed first
  ctx->sink = nullptr;
  http->Stop();
  // A failed wait on the socket ends the server as a failure, so that a
  // supervisor restarts it.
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
