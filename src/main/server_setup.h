// The pieces of the server's start-up, in the order Serve uses them, each
// opened by one function and owned by one record, so that whichever step
// fails, the owners close what the steps before it opened, once, as they
// go out of scope. The functions log their own failures with the lines and
// texts the server has always used.
//
// Threads: the lobby thread builds and owns all of it. The control thread
// (ControlChannel) and the HTTP thread run from their Start to their Stop;
// the socket threads live in SocketWork (socket_work.h).
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include "bans/shared_bans.h"
#include "control/control_mailbox.h"
#include "control/control_server.h"
#include "http_server/http_server.h"
#include "lobby/server_ctx.h"
#include "main/args.h"
#include "main/coalescer.h"
#include "main/message_handler.h"
#include "main/moderation.h"
#include "main/pcap.h"
#include "main/server.h"
#include "main/socket_work.h"
#include "main/udp_sink.h"

namespace krv {

// The lobby's UDP socket; closed by its owner, once.
struct LobbySocket {
  LobbySocket() = default;
  ~LobbySocket();
  LobbySocket(const LobbySocket&) = delete;
  LobbySocket& operator=(const LobbySocket&) = delete;
  int fd = -1;
};

// Creates the socket and binds it to --bind and --port, filling `bound`,
// and announces it. Returns 0, or the exit status of the failure it
// reported: 1 for a socket or bind failure, 2 for a --bind that is not an
// IPv4 address.
int OpenLobbySocket(const Settings& settings, LobbySocket& sock, sockaddr_in& bound);

// The socket work as --io-threads asks and the CPUs allow; threads that
// cannot be started are reported and the lobby thread does the work.
void StartSocketWorkFor(SocketWork& work, const Settings& settings, int sock,
                        std::atomic<std::uint64_t>& sent);

// The way out of every datagram the lobby sends: packed (--coalesce on),
// recorded (--pcap), then the socket work's sink. `head` is the sink the
// lobby is given.
struct SendPath {
  SendPath(UdpSink& udp, PcapWriter& pcap, const Settings& settings);
  RecordingSink recording;
  Coalescer coalescer;
  DatagramSink* head = nullptr;
};

// The lobby's settings and limits into a new context.
void ConfigureLobby(ServerCtx& ctx, const Settings& settings, const PeerTableLimits& limits,
                    const IdCounterStart& ids);

// The server identity sent in every Connect reply; false (reported) when no
// random source can be had.
bool DrawServerIdentity(ServerIdentity& server);

// The ban list, read from beside the accounts file before anything is
// served, with the copy the HTTP thread reads.
void SetUpModeration(Moderation& moderation, SharedBans& shared, ServerCtx& ctx,
                     const Settings& settings);

// The control socket for krvctl and the mailbox its thread hands commands
// through. Closing it closes the mailbox first, so that a command waiting
// for the lobby is answered at once, then ends the thread and removes the
// socket file; the owner does so on every way out.
struct ControlChannel {
  ControlChannel() = default;
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;
  std::string path;  // empty: no control socket
  ControlMailbox mailbox;
  ControlServer server;
};

// Binds the control socket, when there is to be one: a path that cannot be
// had is a fault of the setup, reported before anything is served (false).
bool OpenControl(ControlChannel& control, const Settings& settings);
// Starts its thread; one that cannot be started is reported and the
// server goes on without it.
void StartControl(ControlChannel& control);
void CloseControl(ControlChannel& control);

// The HTTP service, built; the figures and the bans must outlive it.
std::unique_ptr<HttpServer> MakeHttpServer(const Settings& settings, const LobbyMetrics& metrics,
                                           const SharedBans& bans);
// Starts it unless --no-http; false when it could not start (reported).
bool StartHttp(HttpServer& http, const Settings& settings);

}  // namespace krv
