// The lobby thread's main loop: turn after turn, until a stop signal or a
// failed wait on the socket. Each turn does its own work first (a reload
// when SIGHUP asked for one, the service manager's notes, the timers, the
// operator's commands and the ban list, the heap trim, and the log, the
// answers and the recordings of the turn before written out), then lets
// the socket work (socket_work.h) say whether it goes to the socket
// threads or comes back, then takes in one batch of datagrams, or waits up
// to 50 ms for one; with the threads, also the batches the receiver has
// ready by then, a few at the most. The intake gives up after a few
// milliseconds and leaves the rest of a batch for the next turn, so the
// timers run at least about 20 times a second under any load.
//
// Threads: everything here runs on the lobby thread; the HTTP thread and
// the control thread reach the lobby only through the HTTP server's
// figures and the control mailbox.
#pragma once

#include <functional>

#include "control/control_mailbox.h"
#include "http_server/http_server.h"
#include "lobby/server_ctx.h"
#include "main/message_handler.h"
#include "main/moderation.h"
#include "main/run_outputs.h"
#include "main/socket_work.h"

namespace krv {

// The operator's side of a turn: the ban list and the control commands,
// and what a reload does (SIGHUP's work).
struct TurnControl {
  HttpServer& http;
  Moderation& moderation;
  ControlMailbox& mailbox;
  std::function<void()> reopen;
};

// Runs the turns; true when a stop signal ended them, false when the wait
// on the socket failed. `ctx.sink` must send through `work`'s sink.
bool RunMainLoop(ServerCtx& ctx, const ServerIdentity& server, RunOutputs& outputs,
                 TurnControl& control, SocketWork& work);

}  // namespace krv
