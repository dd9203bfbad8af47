// The packing of a turn's messages to each peer into datagrams: a table of
// turns and the datagrams each must give, a retransmission and an
// acknowledgement leaving beside a new answer, and a whole session whose
// messages are the same bytes in the same order with packing on and off.
#include "main/coalescer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/loop_harness.h"

namespace krv::test {
namespace {

Bytes Filled(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Sent {
  int peer;  // index into the case's addresses
  Bytes message;
};

struct GroupingCase {
  const char* what;
  std::vector<Sent> turn;
  std::vector<Sent> datagrams;  // what the sink below must get, in order
};

TEST(Coalescer, GroupsATurnsMessagesPerPeerUpToTheLimit) {
  const Bytes ack = MakeAck(0, 17, 1);
  const Bytes rpc = MakeDataMsg(1, 17, 2, MakeRpc("PlayerStatus", Filled(40, 7)));
  const Bytes pong = MakeSystemMsg(kSysPong, Filled(8, 1));
  const Bytes large = Filled(1500, 0x89);
  const Bytes a600 = Filled(600, 1);
  const Bytes b600 = Filled(600, 2);
  const Bytes c1 = Filled(1, 3);
  const std::vector<GroupingCase> cases = {
      {"acknowledgements with RPCs, in their order",
       {{0, ack}, {0, rpc}, {0, ack}, {0, pong}},
       {{0, Concat({ack, rpc, ack, pong})}}},
      {"a message larger than the limit goes alone, as it is",
       {{0, ack}, {0, large}, {0, rpc}},
       {{0, ack}, {0, large}, {0, rpc}}},
      {"exactly the limit fills one datagram", {{0, a600}, {0, b600}}, {{0, Concat({a600, b600})}}},
      {"one byte over starts the next", {{0, a600}, {0, b600}, {0, c1}},
       {{0, Concat({a600, b600})}, {0, c1}}},
      {"a message of exactly the limit is one datagram", {{0, Concat({a600, b600})}, {0, c1}},
       {{0, Concat({a600, b600})}, {0, c1}}},
      {"packing is greedy in order, never reordered to fit",
       {{0, a600}, {0, Filled(700, 4)}, {0, c1}},
       {{0, a600}, {0, Concat({Filled(700, 4), c1})}}},
      {"peers apart, each in the order first sent to",
       {{1, ack}, {0, rpc}, {1, pong}, {0, ack}},
       {{1, Concat({ack, pong})}, {0, Concat({rpc, ack})}}},
      {"a turn with nothing due sends nothing", {}, {}},
  };
  const std::vector<sockaddr_in> peers = {LoopbackAddress(41100), LoopbackAddress(41101, 2)};
  RecorderSink below;
  Coalescer coalescer(below);
  for (const GroupingCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Sent& sent : c.turn) coalescer.Send(peers[sent.peer], sent.message);
    EXPECT_TRUE(below.sent().empty()) << "nothing leaves before the end of the turn";
    coalescer.Flush();
    const std::vector<SentDatagram> got = below.Take();
    ASSERT_EQ(got.size(), c.datagrams.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(SameAddress(got[i].to, peers[c.datagrams[i].peer])) << i;
      EXPECT_EQ(got[i].bytes, c.datagrams[i].message) << i;
    }
  }
}

TEST(Coalescer, ManyPeersInOneTurnEachGetTheirOwn) {
  // More peers than the table starts with, so that it grows mid-turn.
  RecorderSink below;
  Coalescer coalescer(below);
  for (int round = 0; round < 2; ++round) {
    for (std::uint16_t p = 0; p < 300; ++p) {
      coalescer.Send(LoopbackAddress(static_cast<std::uint16_t>(42000 + p)),
                     Filled(3, static_cast<std::uint8_t>(round)));
    }
  }
  coalescer.Flush();
  const std::vector<SentDatagram> got = below.Take();
  ASSERT_EQ(got.size(), 300u);
  for (std::uint16_t p = 0; p < 300; ++p) {
    EXPECT_EQ(ntohs(got[p].to.sin_port), 42000 + p);
    EXPECT_EQ(got[p].bytes, Concat({Filled(3, 0), Filled(3, 1)}));
  }
}

// A client asks for its status and leaves the answer unacknowledged; half
// a second later, in the turn that repeats it, it asks again: the repeat,
// the acknowledgement of the new request and the new answer leave in one
// datagram, in that order.
TEST(Coalescer, RetransmissionLeavesBesideTheNewMessages) {
  ::testing::internal::CaptureStderr();
  LoopHarness loop;
  Coalescer coalescer(loop.sink);
  loop.ctx.sink = &coalescer;
  ScriptedClient& client = loop.AddClient(41102);
  client.Connect(1);
  client.Establish();
  coalescer.Flush();
  loop.now = 9.0;
  client.AckAll();
  coalescer.Flush();
  FindPeer(loop.ctx.peers, client.addr())->reliable.budget.bytes_received += 100000;
  Bytes uid;
  AppendI64(uid, 77);
  loop.now = 10.0;
  loop.sink.Clear();
  client.SendRpc("PlayerStatus", uid);
  coalescer.Flush();
  EXPECT_EQ(client.Received().size(), 1u) << "the acknowledgement and the answer together";
  loop.sink.Clear();
  loop.Turn(0.5);  // the repeat is due
  const std::uint16_t second = client.SendRpc("PlayerStatus", uid);
  coalescer.Flush();
  (void)::testing::internal::GetCapturedStderr();
  const std::vector<Bytes> got = client.Received();
  ASSERT_EQ(got.size(), 1u);
  std::vector<Msg> messages;
  SplitDatagram(got[0].data(), got[0].size(), [&](const Msg& msg) { messages.push_back(msg); });
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].type, kMsgData);
  EXPECT_EQ(messages[0].seq, 2) << "the repeat of the first answer";
  EXPECT_EQ(messages[1].type, kMsgAck);
  EXPECT_EQ(messages[1].data[1] | messages[1].data[2] << 8, second);
  EXPECT_EQ(messages[2].type, kMsgData);
  EXPECT_EQ(messages[2].seq, 3) << "the new answer";
}

struct SessionOutcome {
  std::map<std::uint16_t, Bytes> stream;  // per client port: every byte sent to it
  std::size_t datagrams = 0;
};

// Three clients through the handshake, a login attempt and requests whose
// answers go unacknowledged for a while: every message the server sends.
SessionOutcome RunSession(bool coalesce) {
  LoopHarness loop;
  Coalescer coalescer(loop.sink);
  if (coalesce) loop.ctx.sink = &coalescer;
  const auto end_turn = [&] { loop.ctx.sink->Flush(); };
  std::vector<ScriptedClient*> clients;
  for (std::uint16_t i = 0; i < 3; ++i) {
    clients.push_back(&loop.AddClient(static_cast<std::uint16_t>(41200 + i)));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i]->Connect(static_cast<std::int32_t>(i + 1));
    clients[i]->Establish();
  }
  end_turn();
  for (ScriptedClient* client : clients) {
    client->AckAll();
    FindPeer(loop.ctx.peers, client->addr())->reliable.budget.bytes_received += 100000;
  }
  end_turn();
  Bytes uid;
  AppendI64(uid, 5);
  for (int round = 0; round < 4; ++round) {
    for (ScriptedClient* client : clients) {
      client->SendRpc("PlayerStatus", uid);
      client->SendRpc("ClientLogin", {});
    }
    loop.Turn(0.3);
    end_turn();
    if (round % 2 == 1) {
      for (ScriptedClient* client : clients) client->AckAll();
      end_turn();
    }
  }
  SessionOutcome outcome;
  for (const SentDatagram& datagram : loop.sink.sent()) {
    Bytes& stream = outcome.stream[ntohs(datagram.to.sin_port)];
    stream.insert(stream.end(), datagram.bytes.begin(), datagram.bytes.end());
  }
  outcome.datagrams = loop.sink.sent().size();
  return outcome;
}

TEST(Coalescer, SameMessagesInTheSameOrderOnAndOff) {
  ::testing::internal::CaptureStderr();
  const SessionOutcome off = RunSession(false);
  const SessionOutcome on = RunSession(true);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(off.stream.size(), 3u);
  EXPECT_EQ(on.stream, off.stream);
  // Counted here: datagrams handed to the socket's sink.
  EXPECT_LT(on.datagrams, off.datagrams);
}

}  // namespace
}  // namespace krv::test
