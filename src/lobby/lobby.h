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

// Sends one RPC reliably on channel 17 to the peer (established or not) and
// starts its retransmission timer. When the peer already has as many
// messages awaiting acknowledgement as it may, nothing is sent and the peer
// is put on ctx.overflowed_peers for the main loop to drop. While the RPC of
// another peer is handled (ctx.rpc_sender), a send that would overflow this
// peer's queue goes nowhere and the sender is put there instead. What the
// sender's own RPC makes it send the sender itself goes as an answer (see
// SendAnswer), but for the room's showing itself on an event that happens
// once per seat (ctx.room_event), which also grants the seats it is for a
// bounded allowance past their peers' byte budgets.
void SendRpc(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args);

// Sends the RPC to the first established peer of every human seat of the
// room, in seat order. Bots and seats without such a peer get nothing.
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

void DisconnectClientFromRoom(ServerCtx& ctx, std::int32_t client_id, double now);
void RemoveClientFromRoom(ServerCtx& ctx, std::int32_t client_id);
void ResumeClientInRoom(ServerCtx& ctx, std::int32_t client_id, double now);

}  // namespace krv
