// Functions shared between the files of the lobby unit; nothing outside
// src/lobby/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lobby/lobby.h"
#include "lobby/model.h"
#include "lobby/rpc_args.h"
#include "lobby/server_ctx.h"

namespace krv {

// ---- model.cpp: lookups
// The room client_room maps the client to, or null when unmapped or gone.
// Callers still look for the seat themselves.
Room* FindRoomByClient(ServerCtx& ctx, std::int32_t client_id);
RoomClient* FindSeat(Room& room, std::int32_t client_id);
// The client's room and its seat there; both null unless both exist.
struct ClientSeat {
  Room* room = nullptr;
  RoomClient* seat = nullptr;
};
ClientSeat FindClientSeat(ServerCtx& ctx, std::int32_t client_id);
// First peer in key order with this client id that is established.
Peer* FindEstablishedPeer(ServerCtx& ctx, std::int32_t client_id);
std::size_t Participants(const Room& room);
std::int32_t BalancedTeam(const Room& room);
bool AllClientsReady(const Room& room);
// Index of the room with this id in ctx.rooms, or -1.
std::ptrdiff_t RoomIndex(const ServerCtx& ctx, std::int32_t room_id);
// Files a room in the Queue phase where queue requests look for rooms, and
// takes it out again when it leaves that phase or is erased.
void ListQueuingRoom(ServerCtx& ctx, const Room& room);
void UnlistQueuingRoom(ServerCtx& ctx, const Room& room);
// Erases the room at this index of ctx.rooms; the others keep their order.
void EraseRoomAt(ServerCtx& ctx, std::size_t index);
// Drops a pending "ExistingMatch" offer of the client, with its match type.
void ForgetExistingMatchOffer(ServerCtx& ctx, std::int32_t client_id);
// Hands out the counter's value and advances it. Returns false, leaving the
// counter alone, once it reached the largest int: room ids are never reused
// (the rooms stay sorted by id).
bool TakeId(int& counter, std::int32_t& id);
// Whether a peer, a seat (one held for rejoin included) or a bot holds the
// id: client ids and bot ids share one space, as "AddPlayer" shows them.
bool IdHeld(const ServerCtx& ctx, std::int32_t id);
// The counter's next value that nobody holds, wrapping from the largest int
// back to `first`, and the counter moved past it. False only when every id
// it tried is held, which the bounded tables never allow.
bool TakeFreeId(const ServerCtx& ctx, int& counter, std::int32_t first, std::int32_t& id);


// ---- rooms.cpp: the room pass and its schedule
// The room has something to do, or may have: the next pass visits it. Every
// change that can bring a room's next step forward calls this (a new room, a
// seat added, removed or disconnected, a phase begun); the pass itself files
// the room again under the time of its next step after each visit.
void MarkRoomDue(ServerCtx& ctx, Room& room);
// Takes the room out of the schedule; for a room about to be erased.
void UnscheduleRoom(ServerCtx& ctx, Room& room);

// ---- dispatch.cpp: what a client may ask for
// Takes one RPC that makes the server send to other peers from the
// allowance of the peer's address and port; false (counted, logged once a minute) when it
// is spent for this second and the RPC is to be ignored.
bool AllowBroadcastRpc(ServerCtx& ctx, Peer& peer, const std::string& name);
// Takes one login from the allowance of the peer's address and port, the
// same way.
bool AllowLogin(ServerCtx& ctx, Peer& peer);
// The Handle* functions below handle one RPC of `peer`: what they send goes
// for that RPC (ByRpcOf(peer)), an answer to the peer and its fan-out to
// the others, unless a seat event it begins says otherwise.
// ---- session.cpp: login and player status
// The longest text a client may have the server keep or send back: a
// platform's account id, a tech name. Real ones are a few dozen bytes at
// most; a longer one is no id the server could know, and is ignored rather
// than echoed or kept (echoed whole, 50,000 forged 60 KB queries made the
// server hold gigabytes of answers).
inline constexpr std::size_t kMaxClientTextBytes = 64;
void HandleClientLogin(ServerCtx& ctx, Peer& peer, R& reader);
void HandlePlayerStatus(ServerCtx& ctx, Peer& peer, R& reader);
void HandlePlayerStatusByPlatformID(ServerCtx& ctx, Peer& peer, R& reader);
void HandleFavoriteOptionsChanged(ServerCtx& ctx, Peer& peer, R& reader);
void HandleMapPreferencesChanged(ServerCtx& ctx, Peer& peer, R& reader);

// ---- queue.cpp: matchmaking queue and bots
// A queue request of the peer, as part of handling its RPC.
void HandleQueueRequest(ServerCtx& ctx, Peer& peer, const SendReason& why,
                        std::int32_t match_type, double now);
void HandleQueueRequest(ServerCtx& ctx, Peer& peer, std::int32_t match_type, double now);
void AddBotToRoom(ServerCtx& ctx, Room& room);
void SendQueueUpdate(ServerCtx& ctx, const SendReason& why, Room& room, double now);
void SendQueueUpdate(ServerCtx& ctx, Room& room, double now);
void QueueStep(ServerCtx& ctx, Room& room, double now);
// The earliest time QueueStep has anything to do for the room.
double QueueStepDueAt(const ServerCtx& ctx, const Room& room);
void HandleJpr(ServerCtx& ctx, Peer& peer, R& reader);
void HandleClientJoinQueue(ServerCtx& ctx, Peer& peer, R& reader);
void HandleClientLeaveQueue(ServerCtx& ctx, Peer& peer);
void HandleLpr(ServerCtx& ctx, Peer& peer);

// ---- selection.cpp (selection, readiness) and launch.cpp (launch, match start)
// A seat event begins for the room's seats (every seat, or the one client
// given): what is sent with the reason it returns is the server's own
// traffic, to the RPC's sender too, and grants the seats it is for the
// event's allowance (see rpc_send.cpp). Within a seat event already under
// way, the event keeps its number.
SendReason BeginSeatEvent(ServerCtx& ctx, const SendReason& outer,
                          std::int32_t only_client = -1);

// The forms of BeginSelection, BeginLaunch, HandleQueueRequest and
// SendQueueUpdate without a SendReason are the server's own traffic.
void BeginSelection(ServerCtx& ctx, const SendReason& why, Room& room, double now);
void BeginSelection(ServerCtx& ctx, Room& room, double now);
void SendRoomSnapshotToPeer(ServerCtx& ctx, const SendReason& why, const Room& room, Peer& peer,
                            std::int32_t own_id);
void CancelReadyAfterSelectionChange(ServerCtx& ctx, const SendReason& why, Room& room,
                                     RoomClient& seat);
void BeginLaunch(ServerCtx& ctx, const SendReason& why, Room& room, double now, bool timed_out);
void BeginLaunch(ServerCtx& ctx, Room& room, double now, bool timed_out);
void SelectionStep(ServerCtx& ctx, Room& room, double now);
void LaunchStep(ServerCtx& ctx, Room& room, double now);
// The earliest times SelectionStep and LaunchStep have anything to do.
double SelectionStepDueAt(const Room& room);
double LaunchStepDueAt(const Room& room);
// Handles the selection RPCs ("ClientSelectShip" ... "ClientSelectTech") and
// "ClientReady"; returns false when the name is none of them.
bool HandleSelectionRpc(ServerCtx& ctx, Peer& peer, const std::string& name, R& reader);
void HandleDebugEndMatch(ServerCtx& ctx, const SendReason& why);

// ---- launch.cpp: helpers shared with the rejoin into a running room
// A duration as the countdown RPCs carry it (a float, at most its largest).
float TimerSeconds(double seconds);
// Time left until `until`, for the countdown RPCs; 0 once it has passed.
float SecondsLeft(double until, double now);
// "BeginOfflineBotMatch", or "BeginMatch" with the room's zone address.
void SendMatchBegin(ServerCtx& ctx, const SendReason& why, const Room& room, Peer& peer);

// ---- rejoin.cpp: disconnect, rejoin and grace
void HandleClientRejoin(ServerCtx& ctx, Peer& peer, R& reader);
// Removes expired disconnected seats of the room (bot replacement in
// Selection and Launch below the match size).
void GraceStep(ServerCtx& ctx, Room& room, double now);
// The earliest time a disconnected seat of the room expires.
double GraceStepDueAt(const ServerCtx& ctx, const Room& room);

}  // namespace krv
