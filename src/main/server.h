// The server process in server mode: start-up (capture file, signal handler,
// UDP socket, context, server identity, HTTP service), the single-threaded
// main loop with its 50 ms wait, datagram intake with the per-peer rate
// limit, and orderly shutdown on SIGINT or SIGTERM.
#pragma once

#include <csignal>

#include "main/args.h"
#include "main/server_ctx.h"

namespace krv {

// Set to 1 by the SIGINT/SIGTERM handler; the only value a signal writes.
extern volatile std::sig_atomic_t g_stop;
void OnSig(int);

// Accepts or refuses one datagram from the peer at time t, updating its
// one-second window, strikes and block.
bool RateLimitAccept(Peer& peer, double t);

// Runs the server until a stop signal; returns the process exit status.
int RunServer(const Settings& settings);

}  // namespace krv
