// The peer table's bounds in process, with a recording sink and a hand-set
// clock, driven through the intake as datagrams arrive: whom a newcomer
// displaces at the capacity and at the caps of its address and its /24,
// which logged-in peers yield to a newcomer and which turn it away, the
// idle time of entries that never connect, the age limit of entries that
// never log in, the silence limit of every peer, and the rate limit that
// outlives a peer's entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lobby/rpc_args.h"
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

// The lines of `log` that hold any of `needles`: the table's own lines,
// without the per-message detail around them.
std::string LinesWith(const std::string& log, std::initializer_list<std::string_view> needles) {
  std::string kept;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = std::min(log.find('\n', start), log.size() - 1) + 1;
    const std::string_view line(log.data() + start, end - start);
    for (std::string_view needle : needles) {
      if (line.find(needle) != std::string_view::npos) {
        kept += line;
        break;
      }
    }
    start = end;
  }
  return kept;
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
  // A Connect answered, nothing more: a client in the middle of its
  // handshake.
  ScriptedClient& Connected(std::uint16_t port, std::uint8_t host = 1) {
    ScriptedClient& client = loop_.AddClient(port, host);
    client.Connect(port);
    loop_.now += 1;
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

// Strays go first, by the time they were last heard from; then arrivals
// (connected or established without a login) by the time of their
// Connect, however recently they were heard from or established: a client
// in the middle of its handshake is the newest of them, not the first to
// go. A logged-in peer that talks never goes.
TEST_F(PeerAdmission, ANewcomerTakesThePlaceHeldLongestWithoutProgress) {
  loop_.ctx.peers.capacity = 5;
  ScriptedClient& first_established = Established(100);
  const sockaddr_in stray = Stray(101);
  ScriptedClient& second_established = Established(102);
  ScriptedClient& handshaking = Connected(103);  // its Connect answered
  ScriptedClient& player = LoggedIn(104);
  loop_.Receive(first_established.addr(), kPing);  // heard again: keeps its place

  ::testing::internal::CaptureStderr();
  ScriptedClient& a = Connected(200, 2);
  EXPECT_FALSE(Holds(stray));
  EXPECT_EQ(LinesWith(::testing::internal::GetCapturedStderr(), {"tabela"}),
            "[krvserv] tabela de peers: 1 entradas sem login cederam o lugar a endereços novos "
            "(tabela cheia: 1, limite por endereço: 0, limite por /24: 0; peers=5)\n");
  Connected(201, 2);
  EXPECT_FALSE(Holds(first_established.addr()));
  handshaking.Establish();  // established late: still filed at its Connect
  loop_.now += 1;
  Connected(202, 2);
  EXPECT_FALSE(Holds(second_established.addr()));
  EXPECT_TRUE(Holds(handshaking.addr()));
  loop_.Receive(player.addr(), kPing);
  Connected(203, 2);
  EXPECT_FALSE(Holds(handshaking.addr()));
  EXPECT_TRUE(Holds(a.addr()));
  Connected(204, 2);
  EXPECT_FALSE(Holds(a.addr()));
  EXPECT_TRUE(Holds(player.addr()));
  EXPECT_EQ(PeerCount(loop_.ctx.peers), 5u);
  EXPECT_EQ(Displaced(Displacement::kTableFull), 5u);

  // A minute after the first line, the next displacement says how many
  // went in between.
  loop_.now += 60;
  loop_.Receive(player.addr(), kPing);
  ::testing::internal::CaptureStderr();
  Stray(205, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] tabela de peers: 5 entradas sem login cederam o lugar a endereços novos "
            "(tabela cheia: 5, limite por endereço: 0, limite por /24: 0; peers=5)\n");
  loop_.Turn(0);
  EXPECT_EQ(Published(PeerTableEvent::kDisplacedTableFull), 6u);
  EXPECT_EQ(Published(PeerTableEvent::kNewAddressIgnored), 0u);
}

// A newcomer's arrival is taken only when nothing else can make room: one
// connected less than 2 s ago outlives an older logged-in entry of an
// address past its share, and goes when nothing else is left.
TEST_F(PeerAdmission, TheNewestArrivalIsTheLastToGo) {
  loop_.ctx.peers.capacity = 4;
  loop_.ctx.peers.logins_per_address = 2;
  ScriptedClient& p1 = LoggedIn(100, 1);
  ScriptedClient& p2 = LoggedIn(101, 1);
  ScriptedClient& p3 = LoggedIn(102, 1);
  ScriptedClient& fresh = loop_.AddClient(200, 2);
  fresh.Connect(200);
  loop_.now += 0.5;
  ScriptedClient& next = loop_.AddClient(201, 3);
  next.Connect(201);  // the address of p1..p3 holds one past its share
  EXPECT_TRUE(Holds(fresh.addr()));
  EXPECT_FALSE(Holds(p1.addr()));
  EXPECT_EQ(p1.Received().back(), WithReason("Server full"));
  EXPECT_EQ(Displaced(Displacement::kLoginShare), 1u);
  loop_.now += 0.5;
  ScriptedClient& last = loop_.AddClient(202, 4);
  last.Connect(202);  // every arrival new, no share exceeded: the oldest goes
  EXPECT_FALSE(Holds(fresh.addr()));
  EXPECT_TRUE(Holds(next.addr()));
  EXPECT_TRUE(Holds(p2.addr()));
  EXPECT_TRUE(Holds(p3.addr()));
  EXPECT_EQ(Displaced(Displacement::kTableFull), 1u);
}

// Full of logged-in peers that talk, the table turns newcomers away, says
// so once a minute, and still hears the peers it holds.
TEST_F(PeerAdmission, ATableOfTalkingLoggedInPeersTurnsNewcomersAway) {
  loop_.ctx.peers.capacity = 2;
  ScriptedClient& one = LoggedIn(100);
  ScriptedClient& two = LoggedIn(101);
  const std::string full =
      "[krvserv] tabela de peers cheia: peers=2, datagramas de endereços novos ignorados\n";
  ::testing::internal::CaptureStderr();
  const sockaddr_in late = LoopbackAddress(300, 3);
  loop_.Receive(late, kPing);
  for (int second = 0; second < 59; second += 5) {
    loop_.now += 5;
    loop_.Receive(one.addr(), kPing);
    loop_.Receive(two.addr(), kPing);
  }
  loop_.Receive(LoopbackAddress(301, 3), kPing);
  loop_.now += 1;
  loop_.Receive(late, kPing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), full + full);
  EXPECT_TRUE(loop_.sink.To(late).empty());
  EXPECT_EQ(loop_.sink.To(one.addr()).back(), MakeSystemMsg(kSysPong, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(PeerCount(loop_.ctx.peers), 2u);
  loop_.Turn(0);
  EXPECT_EQ(Published(PeerTableEvent::kNewAddressIgnored), 3u);
}

// In a full table a logged-in peer silent for the yield time gives its
// place to a newcomer, seatless ones first; a seated one goes as a dropped
// player goes, its seat waiting for it to rejoin. Each is told why, and
// the table says once a minute how many went.
TEST_F(PeerAdmission, SilentLoggedInPeersYieldSeatlessFirst) {
  loop_.ctx.peers.capacity = 4;
  loop_.ctx.peers.yield_silence = 10;
  loop_.ctx.match_size = 2;
  loop_.ctx.max_bots = 0;
  ScriptedClient& seated_a = LoggedIn(100);
  ScriptedClient& seated_b = LoggedIn(101);
  for (ScriptedClient* seated : {&seated_a, &seated_b}) {
    seated->SendRpc("JPR", MakeInt32Args(1));
    seated->AckAll();
  }
  ASSERT_EQ(loop_.ctx.rooms.size(), 1u);
  ASSERT_EQ(loop_.ctx.rooms[0].phase, RoomPhase::Selection);
  loop_.now += 5;
  ScriptedClient& seatless = LoggedIn(102);  // silent 5 s less than the seated
  ScriptedClient& talker = LoggedIn(103);
  loop_.now += 10.5;
  loop_.Receive(talker.addr(), kPing);

  ::testing::internal::CaptureStderr();
  Connected(200, 2);
  EXPECT_FALSE(Holds(seatless.addr()));
  EXPECT_EQ(seatless.Received().back(), WithReason("Idle timeout"));
  EXPECT_TRUE(Holds(seated_a.addr()));
  Connected(201, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Holds(seated_a.addr()));
  EXPECT_EQ(seated_a.Received().back(), WithReason("Idle timeout"));
  ASSERT_EQ(loop_.ctx.rooms.size(), 1u);
  const std::vector<RoomClient>& seats = loop_.ctx.rooms[0].clients;
  ASSERT_EQ(seats.size(), 2u);
  EXPECT_FALSE(seats[0].connected);  // waiting for a rejoin
  EXPECT_TRUE(seats[1].connected);
  EXPECT_EQ(LinesWith(log, {"tabela", "desconectado"}),
            "[krvserv] tabela de peers: 1 entradas com login cederam o lugar a endereços novos "
            "(silenciosas: 1, acima da parte do endereço ou /24: 0; peers=4)\n"
            "[krvserv] cliente 1 desconectado da sala 1 (fase=1, grace=900.0s)\n");
  EXPECT_TRUE(Holds(seated_b.addr()));
  EXPECT_TRUE(Holds(talker.addr()));
  loop_.Turn(0);
  EXPECT_EQ(Published(PeerTableEvent::kDisplacedSilentLogin), 2u);
}

// Two addresses holding the table with logged-in peers that keep talking:
// a third address's newcomers take the places of the address holding the
// most past its share, silent longest first, then of the /24's.
TEST_F(PeerAdmission, LoggedInPeersPastTheirAddressShareYield) {
  loop_.ctx.peers.capacity = 6;
  loop_.ctx.peers.logins_per_address = 2;
  std::vector<ScriptedClient*> big;
  for (std::uint16_t port = 1; port <= 4; ++port) big.push_back(&LoggedIn(port, 1));
  ScriptedClient& small_one = LoggedIn(10, 2);
  ScriptedClient& small_two = LoggedIn(11, 2);
  loop_.Receive(big[0]->addr(), kPing);  // big[1] is now the longest silent there
  ScriptedClient& newcomer = Connected(20, 3);
  EXPECT_FALSE(Holds(big[1]->addr()));
  EXPECT_EQ(big[1]->Received().back(), WithReason("Server full"));
  newcomer.Establish();
  newcomer.AckAll();
  newcomer.SendRpc("ClientLogin", LoginArgs(20));
  newcomer.AckAll();
  loop_.now += 1;
  ScriptedClient& second = Connected(21, 3);
  EXPECT_FALSE(Holds(big[2]->addr()));
  second.Establish();
  second.AckAll();
  second.SendRpc("ClientLogin", LoginArgs(21));
  second.AckAll();
  // Every address holds its share now; the /24, past a share of 4, yields
  // its longest silent.
  loop_.ctx.peers.logins_per_subnet = 4;
  Connected(22, 4);
  EXPECT_FALSE(Holds(big[3]->addr()));
  for (ScriptedClient* kept : {big[0], &small_one, &small_two, &newcomer}) {
    EXPECT_TRUE(Holds(kept->addr()));
  }
  EXPECT_EQ(Displaced(Displacement::kLoginShare), 3u);
}

// The caps on entries without a login bind only in a full table: while
// there is room a burst from one address or /24 takes what it needs. Full,
// an address at its share gives up its own oldest entry for its newcomer
// (an arrival that is no newcomer, or a stray), and never one elsewhere.
TEST_F(PeerAdmission, TheCapsOfAnAddressAndOfItsSubnetBindOnlyInAFullTable) {
  loop_.ctx.peers.per_address = 2;
  loop_.ctx.peers.per_subnet = 3;
  loop_.ctx.peers.capacity = 8;
  std::vector<ScriptedClient*> burst;
  for (std::uint16_t port = 1; port <= 6; ++port) burst.push_back(&Connected(port, 1));
  EXPECT_EQ(PeerCount(loop_.ctx.peers), 6u);
  const sockaddr_in neighbour = Stray(20, 2);
  ScriptedClient& elsewhere = Connected(30, 3);
  ASSERT_EQ(PeerCount(loop_.ctx.peers), 8u);
  // Full: a newcomer of the burst's address takes the place of its oldest.
  Connected(7, 1);
  EXPECT_FALSE(Holds(burst[0]->addr()));
  EXPECT_EQ(Displaced(Displacement::kAddressCap), 1u);
  // One of the /24 from another address: the /24's stray first.
  Connected(21, 4);
  EXPECT_FALSE(Holds(neighbour));
  EXPECT_EQ(Displaced(Displacement::kSubnetCap), 1u);
  // From another /24: the table's oldest arrival, of the burst.
  const sockaddr_in other_subnet = {AF_INET, htons(40), {htonl(0x7f000101)}, {}};
  loop_.Receive(other_subnet, {0});
  EXPECT_FALSE(Holds(burst[1]->addr()));
  EXPECT_TRUE(Holds(elsewhere.addr()));
  EXPECT_EQ(Displaced(Displacement::kTableFull), 1u);
}

// An address at its share whose entries are all newcomers (a NAT's crowd
// connecting at once) does not displace its own: the newcomer takes the
// table's oldest arrival instead.
TEST_F(PeerAdmission, ACrowdBehindOneAddressIsNotDisplacedByItself) {
  loop_.ctx.peers.per_address = 2;
  loop_.ctx.peers.capacity = 4;
  ScriptedClient& old_one = Connected(30, 3);
  ScriptedClient& old_two = Connected(31, 3);
  loop_.now += 5;
  std::vector<ScriptedClient*> crowd;
  for (std::uint16_t port = 1; port <= 4; ++port) {
    crowd.push_back(&loop_.AddClient(port, 1));
    crowd.back()->Connect(port);
    loop_.now += 0.1;
  }
  for (ScriptedClient* client : crowd) EXPECT_TRUE(Holds(client->addr()));
  EXPECT_FALSE(Holds(old_one.addr()));
  EXPECT_FALSE(Holds(old_two.addr()));
  EXPECT_EQ(Displaced(Displacement::kAddressCap), 0u);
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

// The silence limit goes by when each peer was last heard from, not by
// when it came: of two logged-in peers, the later one, silent, goes at its
// limit while the earlier one keeps talking.
TEST_F(PeerAdmission, TheSilentPeerGoesAtItsLimitWhileAnEarlierOneTalks) {
  loop_.ctx.peers.silence_seconds = 20;
  ScriptedClient& earlier = LoggedIn(100);
  ScriptedClient& later = LoggedIn(101);
  ASSERT_EQ(loop_.now, 102);  // later was last heard at its login, at 102
  for (int t = 103; t <= 125; ++t) {
    loop_.now = t;
    if (t % 5 == 0) loop_.Receive(earlier.addr(), kPing);
    ::testing::internal::CaptureStderr();
    loop_.Turn(0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Holds(later.addr()), t < 122) << "at " << t;
    if (t == 122) {
      EXPECT_EQ(LinesWith(log, {"drop peer"}), "[krvserv] drop peer client=2 peerNum=101: Idle timeout\n");
    }
  }
  EXPECT_TRUE(Holds(earlier.addr()));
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
