// The server process in server mode: start-up (capture file, signal handler,
// UDP socket, context, server identity, HTTP service), the single-threaded
// main loop with its 50 ms wait, orderly shutdown on SIGINT or SIGTERM, and
// on SIGHUP the reopening of the capture file and a new reading of the page
// file, without stopping.
// This is the one place on the UDP side that reads the clock and writes to
// the socket; everything else gets the time and the sink from here.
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
