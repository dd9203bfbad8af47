// The server process in server mode: start-up (capture file, signal handler,
// UDP socket, socket threads, context, server identity, HTTP service,
// control socket, packet recording), the main loop with its 50 ms wait,
// orderly shutdown on SIGINT or SIGTERM, and on SIGHUP the reopening of the
// capture file and the recording and a new reading of the page file,
// without stopping.
//
// Threads: the lobby thread runs the loop and owns the context (the peer
// table, the rooms, the bans, the figures it writes). With the socket
// threads (--io-threads), a receiver thread and one or two sender threads
// make the socket calls and trade whole batches with it (socket_threads.h);
// without them the lobby thread makes every socket call itself. The HTTP
// service and the control socket each run a thread of their own; the
// control thread hands what touches the lobby to the lobby thread through
// the mailbox (control_mailbox.h), and the HTTP thread only reads the
// figures and the published bans. The loop reads the one monotonic clock
// (clock/clock.h) once a turn and once a datagram and passes the time on;
// below it on the UDP side no timer reads a clock (the wall-clock stamps
// of log lines and of the packet recording aside), and nothing but the
// sink and the socket threads touches the socket.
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

// Runs the server until a stop signal; returns the process exit status.
int RunServer(const Settings& settings, const PeerTableLimits& limits = {},
              const IdCounterStart& ids = {});

}  // namespace krv
