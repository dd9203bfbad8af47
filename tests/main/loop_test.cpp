// The main loop's turn and intake in process, with a recording sink and a
// hand-set clock: the handshake's replies, a reliable message nobody
// acknowledges from its first transmission to the drop of its peer, and
// the bounds of the peer table (idle entries, the cap).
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
       {}, "[krvserv] bad Connect\n"},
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

// "VersionCheck" goes out at 10.0 and is never acknowledged: seven repeats
// half a second apart, then in the first turn at 14.0 the timeout, the
// Disconnect and the peer's erasure.
TEST(Retransmission, UnacknowledgedGreetingUpToTheDrop) {
  LoopHarness loop;
  loop.now = 10.0;
  ScriptedClient& client = loop.AddClient(41002);
  client.Establish();
  ::testing::internal::CaptureStderr();
  std::vector<double> sent_at;
  std::size_t seen = client.Received().size();
  for (int turn = 1; turn <= 100 && FindPeer(loop.ctx.peers, client.addr()) != nullptr; ++turn) {
    loop.now = 10.0 + 0.05 * turn;
    loop.Turn(0);
    for (; seen < client.Received().size(); ++seen) sent_at.push_back(loop.now);
  }
  std::string expected_log;
  for (int attempt = 2; attempt <= 8; ++attempt) {
    expected_log += "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=" +
                    std::to_string(attempt) + "\n";
  }
  expected_log += "[krvserv] timeout confiável: ch=17 seq=1 attempts=8\n"
                  "[krvserv] drop peer client=-1 peerNum=0: Reliable message timeout\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_log);
  EXPECT_EQ(FindPeer(loop.ctx.peers, client.addr()), nullptr);
  std::vector<Bytes> expected(8, kVersionCheck);
  expected.push_back(WithReason("Reliable message timeout"));
  EXPECT_EQ(client.Received(), expected);
  ASSERT_EQ(sent_at.size(), 8u);  // the seven repeats and the Disconnect
  for (std::size_t k = 0; k < 7; ++k) EXPECT_NEAR(sent_at[k], 10.5 + 0.5 * k, 1e-9) << k;
  EXPECT_NEAR(sent_at[7], 14.0, 1e-9);
}

TEST(PeerTableBounds, IdleEntriesGoAfterTheirTimeAndEstablishedOnesStay) {
  LoopHarness loop;
  const sockaddr_in stray = LoopbackAddress(41003);
  const sockaddr_in flooder = LoopbackAddress(41004);
  ScriptedClient& player = loop.AddClient(41005);
  player.Establish();
  player.AckAll();
  loop.Receive(stray, {0});
  for (int i = 0; i < 43; ++i) loop.Receive(flooder, {0});  // blocked for 15 s
  ASSERT_GT(FindPeer(loop.ctx.peers, flooder)->blocked_until, loop.now);
  loop.now += 10;
  loop.Receive(flooder, {0});  // still blocked, but heard from: its clock starts over

  loop.Turn(109.75);
  EXPECT_NE(FindPeer(loop.ctx.peers, stray), nullptr);
  loop.Turn(0.25);  // 120 s after the stray datagram
  EXPECT_EQ(FindPeer(loop.ctx.peers, stray), nullptr);
  EXPECT_NE(FindPeer(loop.ctx.peers, flooder), nullptr);
  loop.Turn(10);
  EXPECT_EQ(FindPeer(loop.ctx.peers, flooder), nullptr);
  // Quiet for far longer, the established peer stays; once its session
  // ends, its idle time starts.
  loop.Turn(500);
  ASSERT_NE(FindPeer(loop.ctx.peers, player.addr()), nullptr);
  player.Connect(3);
  loop.Turn(119);
  EXPECT_NE(FindPeer(loop.ctx.peers, player.addr()), nullptr);
  loop.Turn(1);
  EXPECT_EQ(FindPeer(loop.ctx.peers, player.addr()), nullptr);
  EXPECT_EQ(PeerCount(loop.ctx.peers), 0u);
  EXPECT_TRUE(loop.ctx.peers.idle.empty());
}

TEST(PeerTableBounds, AtTheCapNewAddressesAreIgnoredAndReportedOnceAMinute) {
  LoopHarness loop;
  loop.ctx.peers.capacity = 3;
  ::testing::internal::CaptureStderr();
  for (std::uint16_t port = 1; port <= 3; ++port) loop.Receive(LoopbackAddress(port), {0});
  const std::string full =
      "[krvserv] tabela de peers cheia: peers=3, datagramas de endereços novos ignorados\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  const sockaddr_in late = LoopbackAddress(4, 2);
  loop.Receive(late, MakeSystemMsg(kSysPing, kPingBody));
  loop.now += 59;
  loop.Receive(LoopbackAddress(5, 3), {0});
  loop.Receive(LoopbackAddress(2), {0});  // known addresses are still heard
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), full);
  EXPECT_EQ(PeerCount(loop.ctx.peers), 3u);
  EXPECT_TRUE(loop.sink.To(late).empty());

  ::testing::internal::CaptureStderr();
  loop.now += 1;
  loop.Receive(late, {0});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), full);
  // The idle ones go and make room; the one heard from later stays.
  loop.Turn(61);
  EXPECT_EQ(PeerCount(loop.ctx.peers), 1u);
  loop.Receive(late, MakeSystemMsg(kSysPing, kPingBody));
  EXPECT_EQ(loop.sink.To(late), std::vector<Bytes>{WithReason("Server restarted")});
  EXPECT_EQ(PeerCount(loop.ctx.peers), 2u);
}

}  // namespace
}  // namespace krv::test
