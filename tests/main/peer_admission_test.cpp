// The peer table's bounds in process, with a recording sink and a hand-set
// clock, driven through the intake as datagrams arrive: whom a newcomer
// displaces at the capacity and at the caps of its address and its /24,
// what a table of logged-in peers does with a newcomer, the idle time of
// entries that never connect, the age limit of established entries that
// never log in, the silence limit of every peer, and the rate limit that
// outlives a peer's entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

const Bytes kPing = MakeSystemMsg(kSysPing, {1, 2, 3, 4, 5, 6, 7, 8});

Bytes WithReason(std::string_view reason) {
  Bytes body;
  AppendString(body, reason);
  return MakeSystemMsg(kSysDisconnect, body);
}

class PeerAdmission : public ::testing::Test {
 protected:
  // A stray datagram: an entry that never connects.
  sockaddr_in Stray(std::uint16_t port, std::uint8_t host = 1) {
    const sockaddr_in from = LoopbackAddress(port, host);
    loop_.Receive(from, {0});
    loop_.now += 1;
    return from;
  }
  // Connect and ConnectionEstablished, the greeting acknowledged.
  ScriptedClient& Established(std::uint16_t port, std::uint8_t host = 1) {
    ScriptedClient& client = loop_.AddClient(port, host);
    client.Connect(port);
    client.Establish();
    client.AckAll();
    loop_.now += 1;
    return client;
  }
  ScriptedClient& LoggedIn(std::uint16_t port, std::uint8_t host = 1) {
    ScriptedClient& client = Established(port, host);
    client.SendRpc("ClientLogin", LoginArgs(port));
    client.AckAll();
    EXPECT_GE(FindPeer(loop_.ctx.peers, client.addr())->client_id, 0);
    return client;
  }
  bool Holds(const sockaddr_in& addr) { return FindPeer(loop_.ctx.peers, addr) != nullptr; }
  std::uint64_t Displaced(Displacement why) {
    return loop_.ctx.peers.displaced[static_cast<std::size_t>(why)];
  }
  // The figure the metrics route shows, as of the last turn.
  std::uint64_t Published(PeerTableEvent event) {
    return loop_.ctx.metrics.peer_table_events.counts[static_cast<std::size_t>(event)].load();
  }

  LoopHarness loop_;
};

// Never established goes first, by the time it was last heard from; then
// established without a login, by the time it was established, however
// recently it was heard from; a logged-in peer never.
TEST_F(PeerAdmission, ANewcomerTakesTheLeastValuablePlace) {
  loop_.ctx.peers.capacity = 5;
  ScriptedClient& first_established = Established(100);
  const sockaddr_in old_stray = Stray(101);
  const sockaddr_in heard_stray = Stray(102);
  ScriptedClient& second_established = Established(103);
  ScriptedClient& player = LoggedIn(104);
  loop_.Receive(old_stray, {0});  // heard again: now the younger stray
  loop_.Receive(first_established.addr(), kPing);

  ::testing::internal::CaptureStderr();
  const sockaddr_in a = Stray(200, 2);
  EXPECT_FALSE(Holds(heard_stray));
  EXPECT_TRUE(Holds(old_stray));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] tabela de peers: 1 entradas sem login cederam o lugar a endereços novos "
            "(tabela cheia: 1, limite por endereço: 0, limite por /24: 0; peers=5)\n");

  const sockaddr_in b = Stray(201, 2);
  EXPECT_FALSE(Holds(old_stray));
  const sockaddr_in c = Stray(202, 2);
  EXPECT_FALSE(Holds(a));
  EXPECT_TRUE(Holds(b));
  // Only established entries and the player left besides the newest stray.
  loop_.Receive(c, MakeSystemMsg(kSysEstablished, {}));
  loop_.Receive(b, MakeSystemMsg(kSysEstablished, {}));
  const sockaddr_in d = Stray(203, 2);
  EXPECT_FALSE(Holds(first_established.addr()));
  EXPECT_TRUE(Holds(second_established.addr()));
  const sockaddr_in e = Stray(204, 2);
  EXPECT_FALSE(Holds(d));  // the stray before any established one
  EXPECT_TRUE(Holds(e));
  EXPECT_TRUE(Holds(player.addr()));
  EXPECT_EQ(PeerCount(loop_.ctx.peers), 5u);
  EXPECT_EQ(Displaced(Displacement::kTableFull), 5u);

  // A minute after the first line, the next displacement says how many
  // went in between.
  loop_.now += 60;
  ::testing::internal::CaptureStderr();
  Stray(205, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] tabela de peers: 5 entradas sem login cederam o lugar a endereços novos "
            "(tabela cheia: 5, limite por endereço: 0, limite por /24: 0; peers=5)\n");
  loop_.Turn(0);
  EXPECT_EQ(Published(PeerTableEvent::kDisplacedTableFull), 6u);
  EXPECT_EQ(Published(PeerTableEvent::kNewAddressIgnored), 0u);
}

// Full of logged-in peers, the table turns newcomers away, says so once a
// minute, and still hears the peers it holds.
TEST_F(PeerAdmission, ATableOfLoggedInPeersTurnsNewcomersAway) {
  loop_.ctx.peers.capacity = 2;
  ScriptedClient& one = LoggedIn(100);
  LoggedIn(101);
  const std::string full =
      "[krvserv] tabela de peers cheia: peers=2, datagramas de endereços novos ignorados\n";
  ::testing::internal::CaptureStderr();
  const sockaddr_in late = LoopbackAddress(300, 3);
  loop_.Receive(late, kPing);
  loop_.now += 59;
  loop_.Receive(LoopbackAddress(301, 3), kPing);
  loop_.Receive(one.addr(), kPing);
  loop_.now += 1;
  loop_.Receive(late, kPing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), full + full);
  EXPECT_TRUE(loop_.sink.To(late).empty());
  EXPECT_EQ(loop_.sink.To(one.addr()).back(), MakeSystemMsg(kSysPong, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(PeerCount(loop_.ctx.peers), 2u);
  loop_.Turn(0);
  EXPECT_EQ(Published(PeerTableEvent::kNewAddressIgnored), 3u);
}

// Behind its caps, an address (and a /24) gives up its own least valuable
// entry for a newcomer, and never one elsewhere; logged-in peers do not
// count, so any number of players fit behind one address.
TEST_F(PeerAdmission, TheCapsOfAnAddressAndOfItsSubnet) {
  loop_.ctx.peers.per_address = 2;
  loop_.ctx.peers.per_subnet = 3;
  for (std::uint16_t port = 1; port <= 5; ++port) LoggedIn(port, 1);  // a NAT of players
  ScriptedClient& established = Established(10, 1);
  const sockaddr_in stray = Stray(11, 1);
  // The address holds its two: a third takes the stray's place.
  const sockaddr_in third = Stray(12, 1);
  EXPECT_FALSE(Holds(stray));
  EXPECT_TRUE(Holds(established.addr()));
  EXPECT_EQ(Displaced(Displacement::kAddressCap), 1u);
  // A neighbour in the /24 makes three there; the next one there takes
  // the place of the /24's oldest stray, on the other address.
  const sockaddr_in neighbour = Stray(20, 2);
  const sockaddr_in next = Stray(21, 3);
  EXPECT_FALSE(Holds(third));
  EXPECT_TRUE(Holds(neighbour));
  EXPECT_TRUE(Holds(next));
  EXPECT_EQ(Displaced(Displacement::kSubnetCap), 1u);
  // Another /24 is not touched.
  const sockaddr_in other_subnet = {AF_INET, htons(30), {htonl(0x7f000101)}, {}};
  loop_.Receive(other_subnet, {0});
  EXPECT_TRUE(Holds(other_subnet));
  EXPECT_EQ(PeerCount(loop_.ctx.peers), 5u + 4);
  EXPECT_EQ(Displaced(Displacement::kTableFull), 0u);
}

// An established entry that has not logged in 30 s after its handshake is
// dropped, however much it pings; one that logs in stays.
TEST_F(PeerAdmission, EstablishedEntriesWithoutALoginAgeOut) {
  ScriptedClient& idle = Established(100);
  ScriptedClient& late = Established(101);
  const double established_at = loop_.now - 2;
  for (double t = established_at + 5; t < established_at + 29; t += 5) {
    loop_.now = t;
    loop_.Receive(idle.addr(), kPing);
  }
  loop_.now = established_at + 29.5;
  late.SendRpc("ClientLogin", LoginArgs(7));
  late.AckAll();
  ::testing::internal::CaptureStderr();
  loop_.Turn(0);
  EXPECT_TRUE(Holds(idle.addr()));
  loop_.Turn(0.5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] drop peer client=-1 peerNum=100: Login timeout\n");
  EXPECT_FALSE(Holds(idle.addr()));
  EXPECT_EQ(idle.Received().back(), WithReason("Login timeout"));
  loop_.Turn(100);
  EXPECT_TRUE(Holds(late.addr()));
}

// Any peer silent for the silence limit goes as a dropped peer goes; one
// that never connected goes quietly after its idle time.
TEST_F(PeerAdmission, SilentPeersGo) {
  loop_.ctx.peers.silence_seconds = 200;
  const sockaddr_in stray = Stray(99);
  ScriptedClient& player = LoggedIn(100);
  ScriptedClient& talker = LoggedIn(101);
  // The stray was heard at 100, the player last at 102 (its login).
  ASSERT_EQ(loop_.now, 103);
  loop_.now = 219.5;
  loop_.Turn(0);
  EXPECT_TRUE(Holds(stray));
  loop_.Turn(0.5);
  EXPECT_FALSE(Holds(stray));
  EXPECT_EQ(Published(PeerTableEvent::kIdleRemoved), 1u);
  loop_.Receive(talker.addr(), kPing);
  ::testing::internal::CaptureStderr();
  loop_.now = 301.5;
  loop_.Turn(0);
  EXPECT_TRUE(Holds(player.addr()));
  loop_.Turn(0.5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] drop peer client=1 peerNum=100: Idle timeout\n");
  EXPECT_FALSE(Holds(player.addr()));
  EXPECT_EQ(player.Received().back(), WithReason("Idle timeout"));
  EXPECT_TRUE(Holds(talker.addr()));
}

// The rate limit belongs to the source, not to its entry: a peer dropped
// for its send queue and heard from again is held to the same window, and
// a blocked source makes no entry.
TEST_F(PeerAdmission, TheRateLimitOutlivesTheDrop) {
  ScriptedClient& client = loop_.AddClient(100);
  client.Connect(1);
  client.Establish();
  client.AckAll();  // three datagrams so far
  const Bytes requests = PlayerStatusRequests(258);
  loop_.Receive(client.addr(), requests);
  ASSERT_FALSE(Holds(client.addr())) << "dropped for its send queue";
  const auto refused = [&] { return loop_.ctx.metrics.datagrams_rate_limited.load(); };
  for (int i = 5; i <= 40; ++i) loop_.Receive(client.addr(), kPing);
  EXPECT_EQ(refused(), 0u);
  EXPECT_TRUE(Holds(client.addr()));  // an entry again, not established
  for (int i = 41; i <= 43; ++i) loop_.Receive(client.addr(), kPing);
  EXPECT_EQ(refused(), 3u);
  loop_.ctx.peers.idle_seconds = 1;
  loop_.Turn(1.5);
  EXPECT_FALSE(Holds(client.addr()));
  loop_.Receive(client.addr(), kPing);  // a new window, still blocked
  EXPECT_EQ(refused(), 4u);
  EXPECT_FALSE(Holds(client.addr())) << "a blocked source made an entry";
  loop_.now += 13.5;
  loop_.Receive(client.addr(), kPing);
  EXPECT_EQ(refused(), 4u);
  EXPECT_TRUE(Holds(client.addr()));
}


// The login and broadcast allowances belong to the source too: a
// Disconnect and a new Connect from the same address and port leave what
// is spent of the second spent, and the next second brings them back.
TEST_F(PeerAdmission, TheAllowancesOutliveTheSession) {
  ScriptedClient& client = loop_.AddClient(100);
  Bytes match_type;
  AppendI32(match_type, 1);
  const auto session = [&] {
    client.Connect(1);
    client.Establish();
    client.AckAll();
  };
  const auto logins = [&] {
    return loop_.ctx.metrics.rpcs_ignored.counts[static_cast<std::size_t>(RpcIgnoredReason::kLoginRate)]
        .load();
  };
  const auto broadcasts = [&] {
    return loop_.ctx.metrics.rpcs_ignored.counts[static_cast<std::size_t>(RpcIgnoredReason::kBroadcastRate)]
        .load();
  };
  ::testing::internal::CaptureStderr();
  session();
  for (std::int64_t uid = 1; uid <= 3; ++uid) client.SendRpc("ClientLogin", LoginArgs(uid));
  for (int i = 0; i < 16; ++i) client.SendRpc("ClientLeaveQueue");
  EXPECT_EQ(logins(), 0u);
  EXPECT_EQ(broadcasts(), 0u);

  loop_.Receive(client.addr(), MakeSystemMsg(kSysDisconnect, {}));
  ASSERT_FALSE(Holds(client.addr()));
  session();
  client.SendRpc("ClientLogin", LoginArgs(4));
  client.SendRpc("JPR", match_type);
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(broadcasts(), 1u);
  EXPECT_LT(FindPeer(loop_.ctx.peers, client.addr())->client_id, 0);

  loop_.Turn(1.0);
  client.SendRpc("ClientLogin", LoginArgs(5));
  client.SendRpc("JPR", match_type);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(broadcasts(), 1u);
  EXPECT_EQ(FindPeer(loop_.ctx.peers, client.addr())->user_id, 5);
  EXPECT_EQ(loop_.ctx.metrics.datagrams_rate_limited.load(), 0u);
}

}  // namespace
}  // namespace krv::test
