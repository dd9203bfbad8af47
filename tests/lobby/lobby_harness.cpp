#include "lobby_harness.h"

#include <cstdio>
#include <cstdlib>

#include "main/peer_session.h"

namespace krv::test {

std::ostream& operator<<(std::ostream& out, const Rpc& rpc) {
  out << rpc.name << "(";
  for (std::size_t i = 0; i < rpc.args.size(); ++i) {
    // Room for a space, two hex digits and the terminator; the bytes 1 and 32 print as "01 20".
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", rpc.args[i]);
    out << hex;
  }
  return out << ")";
}

Rpc AddPlayerOf(const RoomClient& seat) { return {"AddPlayer", MakeAddPlayerArgs(seat, "player")}; }
Rpc AddPlayerOf(const BotInfo& bot) { return {"AddPlayer", MakeBotAddPlayerArgs(bot)}; }

// The context keeps a pointer to the sink, which is declared before it and so is destroyed after
// it.
RoomHarness::RoomHarness() { ctx_.sink = &sink_; }

RoomHarness::~RoomHarness() = default;

LobbyPeer& RoomHarness::AddPeer(std::int32_t client_id, std::int64_t user_id,
                                 bool established) {
  auto client = std::make_unique<LobbyPeer>();
  client->client_id = client_id;
  client->addr = LoopbackAddress(static_cast<std::uint16_t>(40000 + clients_.size()));
  client->key = PeerKey(client->addr);
  Peer* peer = FindOrAddPeer(ctx_.peers, client->addr, ctx_.now);
  EXPECT_NE(peer, nullptr);
  SetPeerEstablished(ctx_.peers, *peer, established);
  // A client that has been talking to the server for a while, acknowledging
  // as it goes: its answers have all the budget they need, and the server's
  // own traffic none.
  peer->reliable.budget.answered = true;
  peer->reliable.budget.acknowledged_at = ctx_.now;
  peer->reliable.budget.bytes_received = std::uint64_t{1} << 40;
  SetPeerClientId(ctx_.peers, *peer, client_id);
  peer->user_id = user_id;
  clients_.push_back(std::move(client));
  return *clients_.back();
}

LobbyPeer& RoomHarness::Connect(std::int32_t client_id, std::int64_t user_id) {
  ctx_.user_client[user_id] = client_id;
  return AddPeer(client_id, user_id, true);
}

LobbyPeer& RoomHarness::ConnectAnonymous() { return AddPeer(-1, 0, true); }

LobbyPeer& RoomHarness::ConnectUnestablished(std::int32_t client_id, std::int64_t user_id) {
  ctx_.user_client[user_id] = client_id;
  return AddPeer(client_id, user_id, false);
}

std::int32_t RoomHarness::NewRoom(RoomPhase phase, const std::vector<std::int32_t>& clients,
                                  int bots, std::int32_t match_type) {
  Room room;
  room.id = ctx_.next_room_id++;
  room.match_type = match_type;
  room.phase = phase;
  room.match_started = phase == RoomPhase::Match;
  // The room must be stored before it is seated, because AddSeat looks it up by id. The local copy
  // is stale from then on, so the bots go into the stored room fetched below.
  ctx_.rooms.push_back(room);
  if (phase == RoomPhase::Queue) ListQueuingRoom(ctx_, ctx_.rooms.back());
  for (const std::int32_t c : clients) AddSeat(room.id, c);
  Room& seated = RoomOf(room.id);
  for (int n = 0; n < bots; ++n) {
    ctx_.bot_ids.insert(ctx_.next_bot_id);
    // The team is worked out anew for each bot, counting the seats and bots already placed.
    seated.bots.push_back(BotShape(ctx_.next_bot_id++, n, BalancedTeam(seated)));
  }
  return room.id;
}

void RoomHarness::AddSeat(std::int32_t room_id, std::int32_t client_id) {
  Room& room = RoomOf(room_id);
  RoomClient seat = SeatShape(client_id, BalancedTeam(room));
  // The mapping runs from user to client, so it is searched by value; without a match the seat
  // keeps the user id SeatShape gave it.
  for (const auto& [uid, mapped] : ctx_.user_client) {
    if (mapped == client_id) seat.user_id = uid;
  }
  room.clients.push_back(seat);
  ctx_.client_room[client_id] = room_id;
}

Room& RoomHarness::RoomOf(std::int32_t room_id) {
  const std::ptrdiff_t index = RoomIndex(ctx_, room_id);
  EXPECT_GE(index, 0) << "no room " << room_id;
  // A missing room has a negative index, which turns into a huge unsigned one, so at() throws
  // instead of yielding some other room.
  Room& room = ctx_.rooms.at(static_cast<std::size_t>(index));
  // The test may set any field of the room by hand; the next pass must look.
  MarkRoomDue(ctx_, room);
  return room;
}

bool RoomHarness::RoomExists(std::int32_t room_id) const { return RoomIndex(ctx_, room_id) >= 0; }

RoomClient& RoomHarness::SeatOf(std::int32_t room_id, std::int32_t client_id) {
  RoomClient* seat = FindSeat(RoomOf(room_id), client_id);
  EXPECT_NE(seat, nullptr) << "no seat " << client_id;
  return *seat;
}

Peer& RoomHarness::PeerOf(LobbyPeer& client) {
  Peer* peer = FindPeerByKey(ctx_.peers, client.key);
  if (peer == nullptr) {
    ADD_FAILURE() << "no peer " << client.key;
    // There is no peer to return a reference to, so the whole test run ends here, after the
    // failure is recorded.
    std::abort();
  }
  return *peer;
}

void RoomHarness::Call(LobbyPeer& client, const std::string& name, const Bytes& args) {
  // The message and the reader both point into this buffer, so it has to outlive the HandleRpc
  // call.
  const Bytes payload = MakeRpc(name, args);
  std::string decoded;
  R reader;
  ASSERT_TRUE(DecodeRpcName(payload.data(), payload.size(), decoded, reader));
  Msg msg;
  msg.type = kMsgData;
  msg.channel = kReliableRpcChannel;
  msg.data = payload.data();
  msg.len = static_cast<std::uint32_t>(payload.size());
  HandleRpc(ctx_, PeerOf(client), msg, decoded, reader);
}

// Unread RPCs are discarded before the session ends, so a later Take shows only what was sent from
// the removal on. The LobbyPeer itself stays valid, but dropping it twice aborts in PeerOf.
void RoomHarness::Drop(LobbyPeer& client) {
  (void)Take(client);
  RemovePeerSession(ctx_, PeerOf(client));
}

std::vector<Rpc> RoomHarness::Take(LobbyPeer& client) {
  const std::vector<Bytes> datagrams = sink_.To(client.addr);
  std::vector<Rpc> rpcs;
  // The position counts datagrams, not RPCs, as one datagram may hold several messages: with 2
  // taken out of 5, indexes 2 to 4 are decoded.
  for (std::size_t i = client.taken; i < datagrams.size(); ++i) {
    SplitDatagram(datagrams[i].data(), datagrams[i].size(), [&rpcs](const Msg& msg) {
      EXPECT_EQ(msg.type, kMsgData);
      EXPECT_EQ(msg.channel, kReliableRpcChannel);
      std::string name;
      R reader;
      if (!DecodeRpcName(msg.data, msg.len, name, reader)) {
        ADD_FAILURE() << "undecodable RPC";
        // Leaves only the callback for this message; the decoding of the others goes on.
        return;
      }
      rpcs.push_back({name, Bytes(msg.data + reader.pos, msg.data + msg.len)});
    });
  }
  client.taken = datagrams.size();
  return rpcs;
}

void RoomHarness::TakeAll() {
  for (auto& client : clients_) {
    // Clients without a peer are skipped, so anything sent to a dropped one stays unread and a
    // later Take on it still reveals it.
    if (FindPeerByKey(ctx_.peers, client->key) != nullptr) (void)Take(*client);
  }
}

}  // namespace krv::test
