/*
 * Runs lobby code in the test process against one ServerCtx, with a real loopback socket for each
 * connected client. Connect registers a peer, NewRoom and AddSeat write rooms straight into the
 * context, Call passes an encoded RPC to the dispatcher, and Take reads the replies from the
 * client's socket. The peer's pending list and the client's taken count together decide how many
 * datagrams to wait for. Connect a client before seating it, or its seat gets no user id from the
 * map.
 */
#include "selection_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace krv::test {

// Lets gtest print a readable RPC when a comparison fails, for example Ready(01 00 00 00 01).
std::ostream& operator<<(std::ostream& out, const Rpc& rpc) {
  out << rpc.name << "(";
  for (std::size_t i = 0; i < rpc.args.size(); ++i) {
    // Room for a space, two hex digits and the terminating null.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", rpc.args[i]);
    out << hex;
  }
  return out << ")";
}

Bytes I32(std::int32_t value) { return MakeInt32Args(value); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Drops the arguments, for tests that check only which RPCs came and in what order.
std::vector<std::string> Names(const std::vector<Rpc>& rpcs) {
  std::vector<std::string> names;
  for (const Rpc& rpc : rpcs) names.push_back(rpc.name);
  return names;
}

RoomHarness::RoomHarness() {
  ctx_.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // EXPECT is used because the return inside ASSERT does not compile in a constructor.
  EXPECT_GE(ctx_.sock, 0);
}

RoomHarness::~RoomHarness() {
  if (ctx_.sock >= 0) ::close(ctx_.sock);
}

LobbyPeer& RoomHarness::Connect(std::int32_t client_id, std::int64_t user_id) {
  auto client = std::make_unique<LobbyPeer>();
  client->socket = std::make_unique<UdpSocket>();
  client->client_id = client_id;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(client->socket->local_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The key must come from the same address that is stored in the peer, because PeerOf finds the
  // peer by it later.
  client->key = PeerKey(addr);
  Peer& peer = ctx_.peers[client->key];
  peer.addr = addr;
  peer.established = true;
  peer.client_id = client_id;
  peer.user_id = user_id;
  // AddSeat searches this map backwards to find the user id for a client id.
  ctx_.user_client[user_id] = client_id;
  // Each client lives on the heap, so references returned earlier stay valid when the vector
  // grows.
  clients_.push_back(std::move(client));
  return *clients_.back();
}

std::int32_t RoomHarness::NewRoom(RoomPhase phase, const std::vector<std::int32_t>& clients,
                                  int bots, std::int32_t match_type) {
  Room room;
  room.id = ctx_.next_room_id++;
  room.match_type = match_type;
  room.phase = phase;
  room.match_started = phase == RoomPhase::Match;
  // The room goes into the context before seating because AddSeat looks it up there. From here on
  // the local variable is an outdated copy, good only for its id.
  ctx_.rooms.push_back(room);
  for (const std::int32_t c : clients) AddSeat(room.id, c);
  for (int n = 0; n < bots; ++n) {
    BotInfo bot;
    bot.bot_id = ctx_.next_bot_id++;
    // The team is chosen before the bot is appended, so the balance counts only those already in
    // the room.
    bot.team = BalancedTeam(ctx_.rooms.back());
    bot.name = "Bot " + std::to_string(n + 1);
    // Ids start at 1 and cycle: n = 4 gives ship 5, weapon 2 and avatar 1, and n = 5 gives ship 1
    // again.
    bot.ship = n % 5 + 1;
    bot.weapon = n % 3 + 1;
    bot.avatar = n % 4 + 1;
    ctx_.rooms.back().bots.push_back(bot);
  }
  return room.id;
}

void RoomHarness::AddSeat(std::int32_t room_id, std::int32_t client_id) {
  Room& room = RoomOf(room_id);
  RoomClient seat;
  seat.client_id = client_id;
  // A client id that was never connected has no entry here, and its seat keeps the default user
  // id.
  for (const auto& [uid, mapped] : ctx_.user_client) {
    if (mapped == client_id) seat.user_id = uid;
  }
  seat.team = BalancedTeam(room);
  room.clients.push_back(seat);
  ctx_.client_room[client_id] = room_id;
}

Room& RoomHarness::RoomOf(std::int32_t room_id) {
  const std::ptrdiff_t index = RoomIndex(ctx_, room_id);
  EXPECT_GE(index, 0) << "no room " << room_id;
  // A missing room gives a negative index, which the cast turns into a huge one, so at() throws
  // instead of returning a bad reference.
  return ctx_.rooms.at(static_cast<std::size_t>(index));
}

bool RoomHarness::RoomExists(std::int32_t room_id) const { return RoomIndex(ctx_, room_id) >= 0; }

RoomClient& RoomHarness::SeatOf(std::int32_t room_id, std::int32_t client_id) {
  RoomClient* seat = FindSeat(RoomOf(room_id), client_id);
  EXPECT_NE(seat, nullptr) << "no seat " << client_id;
  return *seat;
}

Peer& RoomHarness::PeerOf(LobbyPeer& client) { return ctx_.peers.at(client.key); }

void RoomHarness::Call(LobbyPeer& client, const std::string& name, const Bytes& args) {
  const Bytes payload = MakeRpc(name, args);
  std::string decoded;
  R reader;
  // Decoding the encoded payload leaves the reader at the first argument, where the dispatcher's
  // handlers expect it.
  ASSERT_TRUE(DecodeRpcName(payload.data(), payload.size(), decoded, reader));
  Msg msg;
  msg.type = kMsgData;
  msg.channel = kReliableRpcChannel;
  msg.data = payload.data();
  msg.len = static_cast<std::uint32_t>(payload.size());
  HandleRpc(ctx_, PeerOf(client), msg, decoded, reader);
}

void RoomHarness::Drop(LobbyPeer& client) {
  (void)Take(client);
  // Reading comes first because Take needs the peer and its pending count, which are looked up
  // through the context.
  RemovePeerSession(ctx_, PeerOf(client));
  client.taken = 0;
}

std::vector<Rpc> RoomHarness::Take(LobbyPeer& client) {
  // Every RPC sent to the peer stays pending (nothing acknowledges here),
  // which says exactly how many datagrams to read off the socket.
  const std::size_t sent = PeerOf(client).pending.size();
  std::vector<Rpc> rpcs;
  // Both numbers are running totals: with 8 pending and 5 taken, three datagrams are read.
  while (client.taken < sent) {
    const auto datagram = client.socket->Receive(std::chrono::seconds(2));
    if (!datagram) {
      ADD_FAILURE() << "datagram missing for client " << client.client_id;
      break;
    }
    ++client.taken;
    SplitDatagram(datagram->data(), datagram->size(), [&](const Msg& msg) {
      EXPECT_EQ(msg.type, kMsgData);
      EXPECT_EQ(msg.channel, kReliableRpcChannel);
      std::string name;
      R reader;
      if (!DecodeRpcName(msg.data, msg.len, name, reader)) {
        ADD_FAILURE() << "undecodable RPC";
        // Leaves only the callback; the loop goes on with the next datagram.
        return;
      }
      // The arguments are copied because msg points into a datagram that is gone after this pass
      // of the loop.
      rpcs.push_back({name, Bytes(msg.data + reader.pos, msg.data + msg.len)});
    });
  }
  return rpcs;
}

void RoomHarness::TakeAll() {
  for (auto& client : clients_) {
    // A dropped client may have no peer any more, and PeerOf would throw for it.
    if (ctx_.peers.count(client->key) != 0) (void)Take(*client);
  }
}

}  // namespace krv::test
