// An address that never reads a reply gets back at most three times the
// bytes it sent, counted on the wire (28 bytes of IPv4 and UDP headers on
// every datagram), over the whole life of its entry: whatever it asks for,
// on a reliable channel or an unreliable one, and whatever it acknowledges
// blind. In process, with the recording sink and the test's clock; each
// shape runs until the peer is dropped or 20 seconds have passed.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lobby/rpc_args.h"
#include "lobby/rpc_reader.h"
#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

constexpr std::size_t kMaxDatagram = 65507;
constexpr std::size_t kWireOverhead = 28;

void Append(Bytes& datagram, const Bytes& message) {
  datagram.insert(datagram.end(), message.begin(), message.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(out, part);
  return out;
}

// One RPC as the n-th message of a run: numbered on channel 17 from 1 (the
// peer number the shapes connect with), or unnumbered on channel 0.
Bytes RpcMessage(std::uint8_t channel, std::uint16_t n, const std::string& name,
                 const Bytes& args) {
  return MakeDataMsg(kMsgData, channel, channel == 0 ? 0 : n, MakeRpc(name, args));
}

Bytes Logins(std::uint8_t channel, std::size_t count, std::size_t limit = kMaxDatagram) {
  Bytes out;
  for (std::uint16_t n = 1; count == 0 || n <= count; ++n) {
    const Bytes login = RpcMessage(channel, n, "ClientLogin", LoginArgs(1000 + n));
    if (out.size() + login.size() > limit) break;
    Append(out, login);
  }
  return out;
}

Bytes PlatformQueries(std::uint8_t channel, std::size_t count, std::size_t id_bytes) {
  Bytes out;
  for (std::uint16_t n = 1; n <= count; ++n) {
    Bytes args;
    AppendString(args, std::string(id_bytes, 'p'));
    AppendI32(args, 0);
    Append(out, RpcMessage(channel, n, "PlayerStatusByPlatformID", args));
  }
  return out;
}

struct Shape {
  std::string what;
  std::vector<Bytes> datagrams;  // sent one turn apart, then nothing
};

std::vector<Shape> Shapes() {
  std::array<std::uint8_t, 16> identity{};
  const Bytes connect = MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity));
  const Bytes established = MakeSystemMsg(kSysEstablished, {});
  // The acknowledgement of "VersionCheck", whose sequence number anyone can
  // predict, in a datagram of its own after the handshake.
  const Bytes blind_ack = MakeAck(0, 17, 1);
  std::vector<Shape> shapes;
  for (const std::uint8_t channel : {std::uint8_t{17}, std::uint8_t{0}}) {
    const std::string on = " on channel " + std::to_string(channel);
    Bytes connect_and_logins = Concat({connect, established});
    Append(connect_and_logins, Logins(channel, 85));
    shapes.push_back({"Connect plus 85 logins" + on, {connect_and_logins}});
    shapes.push_back(
        {"the blind acknowledgement then 85 logins" + on,
         {connect, established, blind_ack, Logins(channel, 85)}});
    shapes.push_back({"the blind acknowledgement then a 64 KiB datagram of logins" + on,
                      {connect, established, blind_ack, Logins(channel, 0)}});
    shapes.push_back({"the blind acknowledgement then 300 platform queries of 64 bytes" + on,
                      {connect, established, blind_ack, PlatformQueries(channel, 300, 64)}});
    // The blind acknowledgement of every answer the logins could have had,
    // sent later, in case naming them buys more.
    Bytes every_answer;
    for (std::uint16_t seq = 1; seq <= 300; ++seq) {
      every_answer.push_back(17);
      AppendU16(every_answer, seq);
    }
    shapes.push_back({"85 logins, then every answer acknowledged blind" + on,
                      {connect, established, blind_ack, Logins(channel, 85),
                       MakeDataMsg(kMsgAck, 0, 1, every_answer)}});
  }
  return shapes;
}

TEST(Reflection, AnAddressThatNeverReadsGetsBackAtMostThreeTimesWhatItSent) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.what);
    LoopHarness loop;
    const sockaddr_in from = LoopbackAddress(42000);
    std::size_t sent = 0;
    ::testing::internal::CaptureStderr();
    for (const Bytes& datagram : shape.datagrams) {
      ASSERT_LE(datagram.size(), kMaxDatagram);
      loop.Receive(from, datagram);
      sent += datagram.size() + kWireOverhead;
      loop.Turn();
    }
    for (int turn = 0; turn < 400 && FindPeer(loop.ctx.peers, from) != nullptr; ++turn) {
      loop.Turn();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::vector<Bytes> back = loop.sink.To(from);
    const std::size_t back_bytes = loop.sink.BytesTo(from) + kWireOverhead * back.size();
    EXPECT_LE(back_bytes, 3 * sent) << back.size() << " datagrams back";
    EXPECT_GT(back.size(), 1u);  // something was answered
  }
}

// A forger that logs in blind, takes a seat and, once the room has filled,
// asks for the seats again: by repeating its queue request 16 times a
// second (the most its allowance takes), or by dropping its session and
// coming back, logging in and queueing again, 3 times a second (the most
// its logins allow). It acknowledges every message that is pending, as
// anyone can who predicts the numbers, so that it is never dropped. What
// that brings back stays within three times what the forger sent, over
// what the room itself sends the seat (the same run without asking again)
// and one showing of the room on the first return. Before, each 40-byte
// request brought the seats' 1,300 bytes.
enum class Asks { kNothing, kRepeat, kReturn };

struct ForgerRun {
  std::size_t sent = 0;
  std::size_t back = 0;
};

ForgerRun SeatedForger(std::uint8_t channel, Asks asks) {
  LoopHarness loop;
  const sockaddr_in from = LoopbackAddress(42002);
  ForgerRun run;
  const auto send = [&](const Bytes& datagram) {
    loop.Receive(from, datagram);
    run.sent += datagram.size() + kWireOverhead;
  };
  Bytes match_type;
  AppendI32(match_type, 1);
  std::uint16_t n = 1;
  std::uint16_t ack_seq = 1;
  std::array<std::uint8_t, 16> identity{};
  const auto log_in_and_queue = [&] {
    send(MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity)));
    send(MakeSystemMsg(kSysEstablished, {}));
    n = 1;
    Bytes requests = MakeAck(0, 17, 1);
    Append(requests, RpcMessage(channel, n++, "ClientLogin", LoginArgs(1001)));
    Append(requests, RpcMessage(channel, n++, "JPR", match_type));
    send(requests);
  };
  ::testing::internal::CaptureStderr();
  log_in_and_queue();
  int asked = 0;
  for (int turn = 0; turn < 400; ++turn) {
    loop.Turn();
    const Peer* peer = FindPeer(loop.ctx.peers, from);
    if (peer == nullptr) break;
    if (turn % 10 == 9 && !peer->reliable.pending.empty()) {
      Bytes entries;
      for (const ReliableMessage& message : peer->reliable.pending) {
        entries.push_back(message.channel);
        AppendU16(entries, message.seq);
      }
      send(MakeDataMsg(kMsgAck, 0, ack_seq++, entries));
    }
    const bool seated = !loop.ctx.rooms.empty() && loop.ctx.rooms[0].phase == RoomPhase::Selection;
    if (!seated) continue;
    if (asks == Asks::kRepeat && turn % 20 == 0 && asked < 8) {
      Bytes requests;
      for (int i = 0; i < 16; ++i) Append(requests, RpcMessage(channel, n++, "JPR", match_type));
      send(requests);
      ++asked;
    }
    if (asks == Asks::kReturn && turn % 7 == 0 && asked < 24) {
      send(MakeSystemMsg(kSysDisconnect, {}));
      log_in_and_queue();
      ++asked;
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(asked, asks == Asks::kRepeat ? 8 : asks == Asks::kReturn ? 24 : 0);
  const std::vector<Bytes> back = loop.sink.To(from);
  run.back = loop.sink.BytesTo(from) + kWireOverhead * back.size();
  return run;
}

TEST(Reflection, ASeatedForgerAskingForTheRoomAgainGetsBackAtMostThreeTimesWhatItSent) {
  // The seats, the entry and the loadout of a full room of bots, on the wire.
  constexpr std::size_t kRoomShown = 1500;
  for (const std::uint8_t channel : {std::uint8_t{17}, std::uint8_t{0}}) {
    const ForgerRun alone = SeatedForger(channel, Asks::kNothing);
    for (const Asks asks : {Asks::kRepeat, Asks::kReturn}) {
      SCOPED_TRACE("channel " + std::to_string(channel) +
                   (asks == Asks::kRepeat ? ", repeating" : ", returning"));
      const ForgerRun asking = SeatedForger(channel, asks);
      ASSERT_GT(asking.sent, alone.sent);
      EXPECT_LE(asking.back, alone.back + 3 * asking.sent + kRoomShown);
    }
  }
}

// The same requests from a client that reads what it is sent and
// acknowledges it: everything is answered, however much that is.
TEST(Reflection, AClientThatReadsIsAnsweredWhole) {
  LoopHarness loop;
  ScriptedClient& client = loop.AddClient(42001);
  ::testing::internal::CaptureStderr();
  client.Connect(1);
  client.Establish();
  loop.Turn();
  client.AckAll();
  for (int i = 0; i < 45; ++i) {
    Bytes args;
    AppendString(args, std::string(64, 'p'));
    AppendI32(args, 0);
    client.SendRpc("PlayerStatusByPlatformID", args);
    loop.Turn(0.1);  // two datagrams a turn: below the rate limit
    client.AckAll();
  }
  (void)::testing::internal::GetCapturedStderr();
  int answers = 0;
  for (const Bytes& datagram : client.Received()) {
    SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
      answers += msg.type == kMsgData && msg.len > 64 ? 1 : 0;
    });
  }
  EXPECT_EQ(answers, 45);
  ASSERT_NE(FindPeer(loop.ctx.peers, client.addr()), nullptr);
  EXPECT_TRUE(FindPeer(loop.ctx.peers, client.addr())->reliable.pending.empty());
}


// What a real client's own requests bring it in the room, read and
// acknowledged as it arrives: the seats when its queue request fills the
// room, and again when it comes back from a new port and queues. Nothing
// is held back for a repetition: each step's traffic is acknowledged whole
// within the turn.
TEST(Reflection, AClientThatReadsGetsItsRoomWholeAtOnce) {
  LoopHarness loop;
  loop.ctx.max_bots = 0;
  ::testing::internal::CaptureStderr();
  std::vector<ScriptedClient*> clients;
  const auto all_acknowledged = [&](ScriptedClient& c) {
    const Peer* peer = FindPeer(loop.ctx.peers, c.addr());
    return peer != nullptr && peer->reliable.pending.empty();
  };
  const auto join = [&](ScriptedClient& c, std::int64_t uid) {
    c.Connect(1);
    c.Establish();
    c.AckAll();
    c.SendRpc("ClientLogin", LoginArgs(uid));
    c.AckAll();
    Bytes match_type;
    AppendI32(match_type, 1);
    c.SendRpc("JPR", match_type);
    c.AckAll();
    loop.Turn();
  };
  for (std::uint16_t i = 0; i < 10; ++i) {
    clients.push_back(&loop.AddClient(static_cast<std::uint16_t>(43000 + i)));
    join(*clients.back(), 500 + i);
    for (ScriptedClient* c : clients) c->AckAll();
  }
  ASSERT_EQ(loop.ctx.rooms.size(), 1u);
  EXPECT_EQ(loop.ctx.rooms[0].phase, RoomPhase::Selection);
  for (ScriptedClient* c : clients) EXPECT_TRUE(all_acknowledged(*c)) << ntohs(c->addr().sin_port);

  // The first player's game restarts: a new port, the same user id.
  loop.Receive(clients[0]->addr(), MakeSystemMsg(kSysDisconnect, {}));
  ScriptedClient& back = loop.AddClient(43100);
  join(back, 500);
  for (ScriptedClient* c : clients) c->AckAll();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(all_acknowledged(back));
  int entered = 0;
  for (const Bytes& datagram : back.Received()) {
    SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
      std::string name;
      R reader(nullptr, 0);
      if (msg.type == kMsgData && DecodeRpcName(msg.data, msg.len, name, reader)) {
        entered += name == "EnterRoom" ? 1 : 0;
      }
    });
  }
  EXPECT_EQ(entered, 1);
}

// Nine seats of one room taken blind from one victim address (nine ports),
// the tenth the forger's own player, which reads what it is sent. Each
// victim port sends ConnectionEstablished, then one datagram with the
// acknowledgement of its greeting, a login and a queue request; once the
// room has filled, one blind acknowledgement naming everything it was sent
// lifts what an acknowledgement can lift. The forger's player then chooses
// a ship as often as its allowance takes, or does nothing. Whatever
// reaches the victim's nine ports stays within three times what was sent
// from them, plus what each seat's allowance for the one event it lives to
// see (the room filling) puts out before the peer answers, twice: 13.2x and
// 16.9x (9.7x idle while repetitions could not draw on the allowance), where
// that acknowledgement lifted the budget of the room's traffic, repetitions
// included, before (15x and 62x). Seats that ping every 2 s besides live
// through the launch and into the match; each ping frees the window as a
// blind acknowledgement would, so they draw the whole of the filling's
// allowance, and nothing at the launch: 5.5x and 15.6x (21.5x with the
// launch granting them another).
struct VictimRun {
  std::size_t sent = 0;
  std::size_t back = 0;
  int seated = 0;
};

// With `pinging`, every victim port also pings every 2 s after the blind
// acknowledgement, so that its seat lives through the launch and the match
// start, held copies and all.
VictimRun NineSeatsOnAVictim(bool forger_acts, bool pinging = false) {
  constexpr int kSeats = 9;
  LoopHarness loop;
  loop.ctx.max_bots = 0;
  VictimRun run;
  const auto victim = [](int seat) {
    return LoopbackAddress(static_cast<std::uint16_t>(45000 + seat), 9);
  };
  const auto send = [&](int seat, const Bytes& datagram) {
    loop.Receive(victim(seat), datagram);
    run.sent += datagram.size() + kWireOverhead;
  };
  Bytes match_type;
  AppendI32(match_type, 1);
  ::testing::internal::CaptureStderr();
  for (int seat = 0; seat < kSeats; ++seat) {
    send(seat, MakeSystemMsg(kSysEstablished, {}));
    Bytes requests = MakeAck(0, 17, 1);
    Append(requests, RpcMessage(17, 1, "ClientLogin", LoginArgs(2000 + seat)));
    Append(requests, RpcMessage(17, 2, "JPR", match_type));
    send(seat, requests);
    loop.Turn();
  }
  ScriptedClient& own = loop.AddClient(45100, 2);
  own.Connect(1);
  own.Establish();
  own.AckAll();
  own.SendRpc("ClientLogin", LoginArgs(2100));
  own.AckAll();
  own.SendRpc("JPR", match_type);
  own.AckAll();
  loop.Turn();
  EXPECT_FALSE(loop.ctx.rooms.empty());
  if (!loop.ctx.rooms.empty()) {
    EXPECT_EQ(loop.ctx.rooms[0].phase, RoomPhase::Selection);
    for (int seat = 0; seat < kSeats; ++seat) {
      const Peer* peer = FindPeer(loop.ctx.peers, victim(seat));
      run.seated += peer != nullptr && peer->client_id >= 0 ? 1 : 0;
    }
  }
  // The blind acknowledgement, a turn later, of every message sent so far.
  for (int seat = 0; seat < kSeats; ++seat) {
    const Peer* peer = FindPeer(loop.ctx.peers, victim(seat));
    if (peer == nullptr) continue;
    Bytes entries;
    for (std::uint16_t seq = 1; seq < peer->reliable.next_send_seq; ++seq) {
      entries.push_back(17);
      AppendU16(entries, seq);
    }
    send(seat, MakeDataMsg(kMsgAck, 0, 1, entries));
  }
  for (int turn = 0; turn < 400; ++turn) {
    loop.Turn();
    own.AckAll();
    if (pinging && turn % 40 == 39) {
      for (int seat = 0; seat < kSeats; ++seat) send(seat, MakeSystemMsg(kSysPing, Bytes(8, 0)));
    }
    if (forger_acts && turn % 4 == 0) {
      for (int i = 0; i < 2; ++i) own.SendRpc("ClientSelectShip", MakeInt32Args(1 + (turn + i) % 3));
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  for (int seat = 0; seat < kSeats; ++seat) {
    const std::vector<Bytes> back = loop.sink.To(victim(seat));
    run.back += loop.sink.BytesTo(victim(seat)) + kWireOverhead * back.size();
  }
  return run;
}

TEST(Reflection, SeatsOnOneVictimAddressGetBackAtMostThreeTimesItsBytesAndTheirAllowance) {
  for (const auto& [acts, pinging] : {std::pair{false, false}, std::pair{true, false},
                                     std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(acts ? "the forger's player choosing ships" : "the forger's player idle");
    SCOPED_TRACE(pinging ? "the seats pinging" : "the seats silent");
    const VictimRun run = NineSeatsOnAVictim(acts, pinging);
    EXPECT_EQ(run.seated, 9);
    // Silent: at most a window of the allowance before the blind
    // acknowledgement and one after it, per seat. Pinging, each ping shows
    // the copies of the window lost, as a blind acknowledgement would, and
    // the seat lives on while it pings: at most the allowance of the one
    // event whose copies it acknowledged, the room filling, per seat; the
    // launch grants nothing to a seat that acknowledges nothing since.
    EXPECT_LE(run.back, 3 * run.sent + 9 * (pinging ? kSeatEventAllowance : 2 * kSeatEventWindow));
  }
}

// A platform id is a few dozen bytes: one of 64 is answered, one longer is
// ignored rather than echoed, so that a crowd of sources asking with huge
// ids makes the server owe them nothing but their greetings (it held 3 GB
// for 50,000 such 60 KB queries when it echoed them).
TEST(Reflection, AnOverlongPlatformIdIsNotEchoed) {
  LoopHarness loop;
  ::testing::internal::CaptureStderr();
  const auto query = [](std::size_t id_bytes) {
    Bytes args;
    AppendString(args, std::string(id_bytes, 'p'));
    AppendI32(args, 0);
    return RpcMessage(17, 1, "PlayerStatusByPlatformID", args);
  };
  const auto answered = [&](const sockaddr_in& to) {
    int answers = 0;
    for (const Bytes& datagram : loop.sink.To(to)) {
      SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
        std::string name;
        R reader(nullptr, 0);
        if (msg.type == kMsgData && DecodeRpcName(msg.data, msg.len, name, reader)) {
          answers += name == "PlayerStatus" ? 1 : 0;
        }
      });
    }
    return answers;
  };
  for (const auto& [id_bytes, answers] : {std::pair<std::size_t, int>{64, 1}, {65, 0}, {60000, 0}}) {
    SCOPED_TRACE(id_bytes);
    const sockaddr_in from = LoopbackAddress(static_cast<std::uint16_t>(47000 + id_bytes % 1000));
    Bytes datagram = MakeSystemMsg(kSysEstablished, {});
    Append(datagram, query(id_bytes));
    loop.Receive(from, datagram);
    EXPECT_EQ(answered(from), answers);
  }
  const std::size_t before = loop.ctx.peers.held.pending_bytes;
  for (std::uint16_t i = 0; i < 1000; ++i) {
    Bytes datagram = MakeSystemMsg(kSysEstablished, {});
    Append(datagram, query(60000));
    loop.Receive(LoopbackAddress(static_cast<std::uint16_t>(48000 + i), 10), datagram);
  }
  (void)::testing::internal::GetCapturedStderr();
  // The greeting alone, 26 bytes, for each.
  EXPECT_LE(loop.ctx.peers.held.pending_bytes - before, 1000u * 26);
}

}  // namespace
}  // namespace krv::test
