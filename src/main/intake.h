// What the main loop does in one turn, without the socket and the clock:
// the timers of the turn (idle peer entries, the rooms, retransmission and
// the drop of peers that timed out) and the intake of one received datagram
// (peer lookup, rate limit, capture, messages). The loop passes the time it
// read and the sink that sends; tests pass a hand-set time and a recorder.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lobby/server_ctx.h"
#include "main/message_handler.h"

namespace krv {

// The timed work of one turn at `now`: idle entries leave the table, peers
// established too long without a login and peers silent too long are
// dropped, every room advances, and every peer's due messages are
// repeated; peers that timed out are dropped. Last, the lobby's gauges are
// published.
void RunTurnTimers(ServerCtx& ctx, double now);

// Repeats the due messages of every peer that has any, in key order,
// dropping the peers that timed out; peers with nothing due cost nothing.
void ServiceDuePeers(ServerCtx& ctx);

// One datagram received at time `t` from `from`: the source's rate limit,
// then its peer entry (made, in another's place if need be, for a new
// source). `capture` may be null.
void IntakeDatagram(ServerCtx& ctx, const ServerIdentity& server, std::FILE* capture,
                    const sockaddr_in& from, const std::uint8_t* data, std::size_t n, double t);

}  // namespace krv
