// The main loop's turn and intake in process, with a recording sink and a
// hand-set clock: the handshake's replies, a reliable message nobody
// acknowledges from its first transmission to the drop of its peer, the
// budget of an address that never answers and the send-queue cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

Bytes ConnectReply(const LoopHarness& loop, std::int32_t peer_num, double at) {
  Bytes body(loop.server.identity.begin(), loop.server.identity.end());
  AppendI32(body, 1);
  for (std::uint8_t i = 0; i < 16; ++i) body.push_back(i);
  AppendI32(body, peer_num);
  for (int i = 0; i < 3; ++i) AppendF64(body, at);
  return MakeSystemMsg(kSysConnectReply, body);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes WithReason(std::string_view reason) {
  Bytes body;
  AppendString(body, reason);
  return MakeSystemMsg(kSysDisconnect, body);
}

const Bytes kVersionCheck =
    MakeDataMsg(1, 17, 1, MakeRpc("VersionCheck", {7, '1', '.', '0', '.', '6', '.', '3'}));
const Bytes kPingBody{1, 2, 3, 4, 5, 6, 7, 8};

struct HandshakeStep {
  const char* what;
  Bytes datagram;
  std::vector<Bytes> replies;
  const char* log;
};

TEST(HandshakeInProcess, EachStepAndItsExactReplies) {
  LoopHarness loop;
  loop.now = 100;  // each step a quarter of a second after the one before
  const sockaddr_in from = LoopbackAddress(41001);
  std::array<std::uint8_t, 16> identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  const std::vector<HandshakeStep> steps = {
      {"ping from a new address", MakeSystemMsg(kSysPing, kPingBody),
       {WithReason("Server restarted")}, ""},
      {"another protocol", MakeSystemMsg(kSysConnect, MakeConnectBody(5, identity, "uLinkP2P 1.5")),
       {}, "[krvserv] bad Connect (peer 127.0.0.1:41001)\n"},
      {"Connect", MakeSystemMsg(kSysConnect, MakeConnectBody(5, identity)),
       {ConnectReply(loop, 5, 100.75)}, "[krvserv] Connect peerNum=5\n"},
      {"ping before ConnectionEstablished", MakeSystemMsg(kSysPing, kPingBody),
       {WithReason("Server restarted")}, ""},
      {"ConnectionEstablished", MakeSystemMsg(kSysEstablished, {}), {kVersionCheck},
       "[krvserv] ConnectionEstablished peerNum=5\n"
       "[krvserv] -> RPC VersionCheck client=-1 ch=17 seq=1 pending=1\n"},
      {"a second ConnectionEstablished", MakeSystemMsg(kSysEstablished, {}), {},
       "[krvserv] ConnectionEstablished peerNum=5\n"},
      {"ping", MakeSystemMsg(kSysPing, Concat({kPingBody, {9}})),
       {MakeSystemMsg(kSysPong, kPingBody)}, ""},
      {"short ping", MakeSystemMsg(kSysPing, {1, 2, 3}), {}, ""},
  };
  for (const HandshakeStep& step : steps) {
    SCOPED_TRACE(step.what);
    loop.now += 0.25;
    loop.sink.Clear();
    ::testing::internal::CaptureStderr();
    loop.Receive(from, step.datagram);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.log);
    EXPECT_EQ(loop.sink.To(from), step.replies);
    EXPECT_EQ(loop.sink.sent().size(), step.replies.size());
  }
  // Disconnect then ping in one datagram: the ping is answered for the
  // reset session, then the entry goes.
  loop.sink.Clear();
  ::testing::internal::CaptureStderr();
  loop.Receive(from, Concat({MakeSystemMsg(kSysDisconnect, {}), MakeSystemMsg(kSysPing, kPingBody)}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[krvserv] Disconnect peerNum=5\n");
  EXPECT_EQ(loop.sink.To(from), std::vector<Bytes>{WithReason("Server restarted")});
  EXPECT_EQ(FindPeer(loop.ctx.peers, from), nullptr);
  EXPECT_EQ(PeerCount(loop.ctx.peers), 0u);
}

// A client that answered its greeting asks for its status at 10.0 and
// never acknowledges the answer: seven repeats half a second apart, then in
// the first turn at 14.0 the timeout, the Disconnect and the erasure.
TEST(Retransmission, UnacknowledgedAnswerUpToTheDrop) {
  LoopHarness loop;
  ScriptedClient& client = loop.AddClient(41002);
  client.Connect(1);
  client.Establish();
  loop.now = 9.0;
  client.AckAll();
  loop.now = 10.0;
  // A client that has sent plenty before: the byte budget is not what this
  // is about.
  FindPeer(loop.ctx.peers, client.addr())->reliable.budget.bytes_received += 100000;
  Bytes uid;
  AppendI64(uid, 77);
  client.SendRpc("PlayerStatus", uid);
  const std::size_t before = client.Received().size();
  ::testing::internal::CaptureStderr();
  std::vector<double> sent_at;
  std::size_t seen = before;
  for (int turn = 1; turn <= 100 && FindPeer(loop.ctx.peers, client.addr()) != nullptr; ++turn) {
    loop.now = 10.0 + 0.05 * turn;
    loop.Turn(0);
    for (; seen < client.Received().size(); ++seen) sent_at.push_back(loop.now);
  }
  std::string expected_log;
  for (int attempt = 2; attempt <= 8; ++attempt) {
    expected_log += "[krvserv] retransmitindo RPC: ch=17 seq=2 attempt=" +
                    std::to_string(attempt) + "\n";
  }
  expected_log += "[krvserv] timeout confiável: ch=17 seq=2 attempts=8\n"
                  "[krvserv] drop peer client=-1 peerNum=1: Reliable message timeout\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_log);
  EXPECT_EQ(FindPeer(loop.ctx.peers, client.addr()), nullptr);
  const std::vector<Bytes> got = client.Received();
  ASSERT_EQ(got.size(), before + 8);
  const Bytes answer = got[before - 1];
  EXPECT_EQ(answer[0], 0x89);
  for (std::size_t k = before; k < before + 7; ++k) EXPECT_EQ(got[k], answer) << k;
  EXPECT_EQ(got.back(), WithReason("Reliable message timeout"));
  ASSERT_EQ(sent_at.size(), 8u);  // the seven repeats and the Disconnect
  for (std::size_t k = 0; k < 7; ++k) EXPECT_NEAR(sent_at[k], 10.5 + 0.5 * k, 1e-9) << k;
  EXPECT_NEAR(sent_at[7], 14.0, 1e-9);
}

// An address that never answers gets at most three times what it sent, over
// the whole life of its entry; what is held back still times out on the
// usual schedule.
TEST(UnansweredAddress, GetsAtMostThreeTimesWhatItSent) {
  struct Case {
    const char* what;
    std::vector<Bytes> datagrams;
    std::size_t greetings;  // VersionCheck transmissions that fit
    bool disconnect_fits;
  };
  std::array<std::uint8_t, 16> identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  const Bytes connect = MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity));
  const Bytes established = MakeSystemMsg(kSysEstablished, {});
  const std::vector<Case> cases = {
      // On the wire every datagram carries 28 more bytes. 5 + 28 bytes in,
      // 99 allowed: the 26-byte greeting once (54), no repeat.
      {"ConnectionEstablished alone", {established}, 1, false},
      // 74 + 33 bytes in, 321 allowed: the 69-byte reply (97), then the
      // greeting four times (216); the 58-byte Disconnect no longer fits.
      {"Connect, then ConnectionEstablished", {connect, established}, 4, false},
      // One datagram of 51 + 28 bytes, 237 allowed: the reply, the greeting
      // twice.
      {"both in one datagram", {Concat({connect, established})}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopHarness loop;
    const sockaddr_in from = LoopbackAddress(41010);
    std::size_t received = 0;
    ::testing::internal::CaptureStderr();
    for (const Bytes& d : c.datagrams) {
      loop.Receive(from, d);
      received += d.size();
    }
    for (int turn = 0; turn < 200 && FindPeer(loop.ctx.peers, from) != nullptr; ++turn) {
      loop.Turn();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[krvserv] drop peer client=-1 peerNum="), std::string::npos) << log;
    EXPECT_EQ(FindPeer(loop.ctx.peers, from), nullptr);
    const std::size_t back = loop.sink.BytesTo(from) + 28 * loop.sink.To(from).size();
    EXPECT_LE(back, 3 * (received + 28 * c.datagrams.size()));
    std::size_t greetings = 0;
    bool disconnect = false;
    for (const Bytes& d : loop.sink.To(from)) {
      greetings += d == kVersionCheck ? 1 : 0;
      disconnect = disconnect || d == WithReason("Reliable message timeout");
    }
    EXPECT_EQ(greetings, c.greetings);
    EXPECT_EQ(disconnect, c.disconnect_fits);
  }
}

// The greeting acknowledged in the datagram that asked for it proves
// nothing: whoever forged the address could have written that too. The
// same acknowledgement in a later datagram lifts the budget.
TEST(UnansweredAddress, OnlyAnAcknowledgementInALaterDatagramCounts) {
  LoopHarness loop;
  std::array<std::uint8_t, 16> identity{};
  const Bytes connect = MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity));
  const Bytes established = MakeSystemMsg(kSysEstablished, {});
  const Bytes ack = MakeAck(0, 17, 1);
  const sockaddr_in forged = LoopbackAddress(41011);
  loop.Receive(forged, Concat({connect, established, ack}));
  EXPECT_FALSE(FindPeer(loop.ctx.peers, forged)->reliable.budget.answered);
  const sockaddr_in real = LoopbackAddress(41012);
  loop.Receive(real, Concat({connect, established}));
  loop.Receive(real, ack);
  EXPECT_TRUE(FindPeer(loop.ctx.peers, real)->reliable.budget.answered);
}

// A peer owed 256 messages that asks for one more is dropped at once, as a
// timeout drops it; the rest of its datagram goes unread.
TEST(SendQueueCap, OneMessageTooManyDropsThePeer) {
  LoopHarness loop;
  ScriptedClient& client = loop.AddClient(41020);
  client.Connect(1);
  client.Establish();
  loop.now += 0.01;
  client.AckAll();
  // 256 answers fill the queue; the 257th request's answer finds it full,
  // and the 258th request is never read.
  const Bytes requests = PlayerStatusRequests(258);
  loop.now += 0.01;
  // A client that has sent plenty before: the byte budget is not what this
  // is about.
  FindPeer(loop.ctx.peers, client.addr())->reliable.budget.bytes_received += 1000000;
  const std::size_t before = client.Received().size();
  ::testing::internal::CaptureStderr();
  loop.Receive(client.addr(), requests);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Most of the 257 answers' detail lines are over their kind's budget; the
  // acknowledgements below show what was read.
  const std::string drop =
      "[krvserv] drop peer client=-1 peerNum=1: Too many unacknowledged messages\n";
  ASSERT_GE(log.size(), drop.size());
  EXPECT_EQ(log.substr(log.size() - drop.size()), drop);
  EXPECT_EQ(FindPeer(loop.ctx.peers, client.addr()), nullptr);
  const std::vector<Bytes> got = client.Received();
  // An acknowledgement and an answer for each of the first 256 requests,
  // the acknowledgement of the 257th, then the Disconnect.
  ASSERT_EQ(got.size(), before + 256 * 2 + 1 + 1);
  EXPECT_EQ(got.back(), WithReason("Too many unacknowledged messages"));
  EXPECT_EQ(got[got.size() - 2], MakeAck(256, 17, 257));
}

}  // namespace
}  // namespace krv::test
