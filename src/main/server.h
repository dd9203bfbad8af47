// The server process in server mode: start-up (capture file, signal
// handlers, UDP socket, socket work, context, server identity, ban list,
// control socket, HTTP service, pcap recording, service manager), the main
// loop (main_loop.h) until SIGINT or SIGTERM or a failed wait on the
// socket, and orderly shutdown; on SIGHUP the output files are reopened and
// the page file read again, without stopping.
//
// Threads: the thread that calls RunServer is the lobby thread. It alone
// owns the context (the peer table, the rooms, all transport state), the
// output files and the sink, and reads the clock for the UDP side; the
// lobby code gets the time and the sink from here. The UDP socket is
// shared: with socket threads (--io-threads on, or auto under load) a
// receiver thread reads it and sender threads write to it, handed whole
// batches through rings (socket_threads.h); without them the lobby thread
// reads and writes it itself. The HTTP service and the control socket run
// on a thread each and reach the lobby only through its published figures,
// the shared ban list and the control mailbox. The loop reads the one
// monotonic clock (clock/clock.h) once a turn and once a datagram and
// passes the time on. Signal handlers write only g_stop and g_reopen.
#pragma once

#include <csignal>
#include <cstddef>

#include "admission/peer_table.h"
#include "admission/rate_limits.h"
#include "lobby/server_ctx.h"
#include "main/args.h"

namespace krv {

// The only values a signal writes: g_stop, set to 1 by the SIGINT/SIGTERM
// handler, and g_reopen, set to 1 by the SIGHUP handler; the main loop
// reads both at the top of each turn.
extern volatile std::sig_atomic_t g_stop;
extern volatile std::sig_atomic_t g_reopen;
void OnSig(int);
void OnHup(int);

// How large the peer table and the rate-limit table may grow and how long
// an idle entry stays. Only tests run the server with other values than
// these.
struct PeerTableLimits {
  std::size_t capacity = kPeerTableCapacity;
  double idle_seconds = kPeerIdleSeconds;
  std::size_t rate_capacity = kRateTableCapacity;
};

// Where the client id counter starts. Only tests start it elsewhere, near
// the largest id, to see it wrap.
struct IdCounterStart {
  std::int32_t first_client_id = kFirstClientId;
};

// Runs the server until a stop signal or a failed wait on the socket, and
// returns the process exit status: 0 after a stop signal; 1 after a failed
// wait, or when the socket, the bind, the server identity, the control
// socket or the HTTP service could not be had; 2 for a --bind that is not
// an IPv4 address.
int RunServer(const Settings& settings, const PeerTableLimits& limits = {},
              const IdCounterStart& ids = {});

}  // namespace krv
