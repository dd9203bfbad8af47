// The lobby: matchmaking rooms, seats, bots, selection, launch and rejoin.
// These are its entry points for the rest of the server; everything else
// in src/lobby/ is internal to the unit. All of it runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lobby/rpc_reader.h"
#include "protocol/protocol.h"

namespace krv {

struct ServerCtx;
struct Peer;
struct Room;

// Why the lobby sends something: the peer whose RPC is being handled, if
// any, and the seat event under way, if any (the room filling, the launch,
// a dropped player's return: events that happen once per seat). Every send
// is given one, and decides from it and from the peer it goes to what the
// send may cost (rpc_send.cpp):
//   - to the RPC's sender itself, outside a seat event: an answer, within
//     the sender's byte budget for good (SendCause::kAnswer);
//   - to any other peer while the RPC is handled: the sender's fan-out; a
//     send that would overflow that peer's queue goes nowhere and drops the
//     sender instead;
//   - for a seat event: the server's own traffic (SendCause::kServer), even
//     to the sender, and the seats the event is for (every seat, or the one
//     client given) are granted the event's bounded allowance past their
//     peers' byte budgets;
//   - with no RPC and no seat event (the timers, a drop): the server's own
//     traffic, on no allowance of its own.
struct SendReason {
  Peer* sender = nullptr;           // whose RPC is being handled
  std::uint64_t seat_event = 0;     // the seat event under way; 0 for none
  std::int32_t event_client = -1;   // the one client it is for; -1: every seat
};

// The server's own traffic: no RPC is being handled, no seat event is on.
inline SendReason ServerTraffic() { return {}; }
// What the peer's RPC makes the server send: answers to it, its fan-out to
// the others.
inline SendReason ByRpcOf(Peer& sender) { return {&sender}; }

// Sends one RPC reliably on channel 17 to the peer (established or not) and
// starts its retransmission timer, at the cost `why` gives it. When the
// peer already has as many messages awaiting acknowledgement as it may,
// nothing is sent and the peer is put on ctx.overflowed_peers for the main
// loop to drop (or, for another peer's fan-out, that sender is).
void SendRpc(ServerCtx& ctx, Peer& peer, const SendReason& why, std::string_view name,
             const Bytes& args);
// The same as the server's own traffic (ServerTraffic()).
void SendRpc(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args);

// Sends the RPC to the first established peer of every human seat of the
// room, in seat order, each at the cost `why` gives it. Bots and seats
// without such a peer get nothing.
void SendRpcToRoomClients(ServerCtx& ctx, const Room& room, const SendReason& why,
                          std::string_view name, const Bytes& args);
// The same as the server's own traffic (ServerTraffic()).
void SendRpcToRoomClients(ServerCtx& ctx, const Room& room, std::string_view name,
                          const Bytes& args);

// The same for an RPC that answers the peer's own datagram and nothing else
// (the greeting, the login's replies, player status): it stays within the
// peer's byte budget for good, repetitions included (SendCause::kAnswer),
// however the peer acknowledges. Room traffic goes through SendRpc.
void SendAnswer(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args);

// One decoded RPC from a peer; `reader` is positioned at the first argument.
void HandleRpc(ServerCtx& ctx, Peer& peer, const Msg& msg, const std::string& name, R& reader);

// Periodic pass over every room: grace expiry, queue filling, selection and
// launch timers, match start.
void UpdateRooms(ServerCtx& ctx, double now);

// Publishes the gauges of ctx.metrics: the peer counts at every call, the
// rooms by phase and the seats held for rejoin at most once a second.
void PublishLobbyFigures(ServerCtx& ctx, double now);

// Erases the uid's entry in user_client when it names this client id and
// neither a peer nor a seat holds that id any more: nobody can come back to
// it, and the id may be handed out again. For the end of a session.
void ForgetUnheldLogin(ServerCtx& ctx, std::int64_t user_id, std::int32_t client_id);

// A seat's player dropped, left, or came back; what the room is told goes
// at the cost `why` gives it. The forms without it are the server's own
// traffic, for callers that handle no RPC (a drop, a kick, a ban).
void DisconnectClientFromRoom(ServerCtx& ctx, const SendReason& why, std::int32_t client_id,
                              double now);
void RemoveClientFromRoom(ServerCtx& ctx, const SendReason& why, std::int32_t client_id);
void ResumeClientInRoom(ServerCtx& ctx, const SendReason& why, std::int32_t client_id,
                        double now);
void DisconnectClientFromRoom(ServerCtx& ctx, std::int32_t client_id, double now);
void RemoveClientFromRoom(ServerCtx& ctx, std::int32_t client_id);
void ResumeClientInRoom(ServerCtx& ctx, std::int32_t client_id, double now);

}  // namespace krv
