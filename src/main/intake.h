// What the main loop does in one turn, without the socket, and with the
// clock behind a seam:
// the timers of the turn (idle peer entries, the rooms, retransmission and
// the drop of peers that timed out) and the intake of one received datagram
// (ban check, rate limit, peer lookup or admission, capture, messages). The
// loop passes the time it read and the sink that sends; tests pass a
// hand-set time and a recorder. Everything here runs on the lobby thread,
// which owns the context.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lobby/server_ctx.h"
#include "main/message_handler.h"
#include "main/pcap.h"
#include "main/receive_batch.h"
#include "main/rotating_file.h"

namespace krv {

// How long one turn goes on taking datagrams in before its timers run again.
// With the 50 ms wait this keeps the timers served well over 20 times a
// second under any load; a single datagram's messages are handled whole.
inline constexpr double kIntakeSecondsPerTurn = 0.005;

// Entries each timer of a turn handles at the most: idle entries removed,
// expired peers dropped, peers with a transmission due serviced. A mass
// timeout (100,000 forged handshakes that never acknowledge) is then
// spread over turns of a few milliseconds each, and every turn comes back
// to the intake, so a player's ping is answered between them. What is left
// is due still at the next turn and goes first there.
inline constexpr std::size_t kTimerWorkPerTurn = 2048;

// The loop's clock: monotonic seconds.
using LoopClock = double (*)();

// The timed work of one turn at `now`: idle entries leave the table, peers
// connected or established too long without a login and peers silent too
// long are dropped, every room advances, and the due messages of the peers
// due longest are repeated; peers that timed out are dropped. Each of these
// handles kTimerWorkPerTurn entries at the most. Last, the lobby's gauges
// are published.
void RunTurnTimers(ServerCtx& ctx, double now);

// Repeats the due messages of the kTimerWorkPerTurn peers due longest, in
// key order, dropping the peers that timed out; peers with nothing due
// cost nothing.
void ServiceDuePeers(ServerCtx& ctx);

// One datagram received at time `t` from `from`: dropped unread when its
// address is banned, then the source's rate limit, then its peer entry
// (made, in another's place if need be, for a new source). `capture` may
// be null.
void IntakeDatagram(ServerCtx& ctx, const ServerIdentity& server, RotatingFile* capture,
                    const sockaddr_in& from, const std::uint8_t* data, std::size_t n, double t);

// One turn's intake: the batch's datagrams one by one, each at the clock's
// time when it is taken, until the batch is empty or kIntakeSecondsPerTurn
// have passed since the turn's intake began (at `started`, or when this
// call began where `started` is negative: a turn that takes in several
// batches passes the time of its first); what is left stays in the batch
// for the next turn. Each datagram is recorded in `pcap` (when not null)
// as it is taken, before anything else looks at it. Returns the number
// taken.
std::size_t IntakeBatch(ServerCtx& ctx, const ServerIdentity& server, RotatingFile* capture,
                        ReceiveBatch& batch, LoopClock clock, PcapWriter* pcap = nullptr,
                        double started = -1);

}  // namespace krv
