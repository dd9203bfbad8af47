#include "lobby_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace krv::test {

std::ostream& operator<<(std::ostream& out, const Rpc& rpc) {
  out << rpc.name << "(";
  for (std::size_t i = 0; i < rpc.args.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", rpc.args[i]);
    out << hex;
  }
  return out << ")";
}

Rpc AddPlayerOf(const RoomClient& seat) { return {"AddPlayer", MakeAddPlayerArgs(seat, "player")}; }
Rpc AddPlayerOf(const BotInfo& bot) { return {"AddPlayer", MakeBotAddPlayerArgs(bot)}; }

RoomHarness::RoomHarness() {
  ctx_.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(ctx_.sock, 0);
}

RoomHarness::~RoomHarness() {
  if (ctx_.sock >= 0) ::close(ctx_.sock);
}

LobbyPeer& RoomHarness::AddPeer(std::int32_t client_id, std::int64_t user_id,
                                 bool established) {
  auto client = std::make_unique<LobbyPeer>();
  client->socket = std::make_unique<UdpSocket>();
  client->client_id = client_id;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(client->socket->local_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  client->key = PeerKey(addr);
  Peer& peer = ctx_.peers[client->key];
  peer.addr = addr;
  peer.established = established;
  peer.client_id = client_id;
  peer.user_id = user_id;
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
  ctx_.rooms.push_back(room);
  for (const std::int32_t c : clients) AddSeat(room.id, c);
  Room& seated = RoomOf(room.id);
  for (int n = 0; n < bots; ++n) {
    seated.bots.push_back(BotShape(ctx_.next_bot_id++, n, BalancedTeam(seated)));
  }
  return room.id;
}

void RoomHarness::AddSeat(std::int32_t room_id, std::int32_t client_id) {
  Room& room = RoomOf(room_id);
  RoomClient seat = SeatShape(client_id, BalancedTeam(room));
  for (const auto& [uid, mapped] : ctx_.user_client) {
    if (mapped == client_id) seat.user_id = uid;
  }
  room.clients.push_back(seat);
  ctx_.client_room[client_id] = room_id;
}

Room& RoomHarness::RoomOf(std::int32_t room_id) {
  const std::ptrdiff_t index = RoomIndex(ctx_, room_id);
  EXPECT_GE(index, 0) << "no room " << room_id;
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
  RemovePeerSession(ctx_, PeerOf(client));
  client.taken = 0;
}

std::vector<Rpc> RoomHarness::Take(LobbyPeer& client) {
  // Every RPC sent to the peer stays pending (nothing acknowledges here),
  // which says exactly how many datagrams to read off the socket.
  const std::size_t sent = PeerOf(client).pending.size();
  std::vector<Rpc> rpcs;
  const auto decode = [&rpcs](const Msg& msg) {
    EXPECT_EQ(msg.type, kMsgData);
    EXPECT_EQ(msg.channel, kReliableRpcChannel);
    std::string name;
    R reader;
    if (!DecodeRpcName(msg.data, msg.len, name, reader)) {
      ADD_FAILURE() << "undecodable RPC";
      return;
    }
    rpcs.push_back({name, Bytes(msg.data + reader.pos, msg.data + msg.len)});
  };
  while (client.taken < sent) {
    const auto datagram = client.socket->Receive(std::chrono::seconds(2));
    if (!datagram) {
      ADD_FAILURE() << "datagram missing for client " << client.client_id;
      break;
    }
    ++client.taken;
    SplitDatagram(datagram->data(), datagram->size(), decode);
  }
  // A datagram on loopback is queued at the receiver before the send
  // returns, so anything beyond the count is already here; it is returned
  // too, and fails the test.
  const std::size_t counted = rpcs.size();
  while (const auto extra = client.socket->Receive(std::chrono::milliseconds(0))) {
    SplitDatagram(extra->data(), extra->size(), decode);
  }
  if (rpcs.size() > counted) {
    ADD_FAILURE() << "client " << client.client_id << " was sent more than the lobby recorded: "
                  << ::testing::PrintToString(std::vector<Rpc>(
                         rpcs.begin() + static_cast<std::ptrdiff_t>(counted), rpcs.end()));
  }
  return rpcs;
}

void RoomHarness::TakeAll() {
  for (auto& client : clients_) {
    if (ctx_.peers.count(client->key) != 0) (void)Take(*client);
  }
}

}  // namespace krv::test
