// A flood of one-datagram sources against the real server with a small peer
// table (1,000 entries, 2 s idle time: the test-only build of the server):
// 24,000 sources, one on each of as many addresses of 127.1.0.0/16, each
// send one Connect (one in eight a ConnectionEstablished) and are never
// heard from again. The table stays at its capacity, each newcomer taking
// the place of an older entry, and says so once; resident memory stays
// bounded; the entries go at their login age (2 s here) or their reliable
// timeout; and a real client plays through to "BeginMatch" both during
// the flood and after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "lobby/rpc_args.h"
#include "support/metrics_reader.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

constexpr int kCapacity = 1000;
constexpr int kFloodSources = 24000;
constexpr std::int32_t kFloodPeerNum = 777;
constexpr long kMaxGrowthKiB = 3 * 1024;

// One datagram from each of `count` fresh sockets, each on its own address
// of 127.1.0.0/16 (200 to a /24, below the cap of one), paced so that the
// server's receive buffer keeps up. Each socket is closed at once: nobody
// ever answers.
void SendFromFreshSources(std::uint16_t port, int count, const Bytes& first, const Bytes& second) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    const auto n = static_cast<std::uint32_t>(i);
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((n / 200) << 8) | (1 + n % 200));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      const Bytes& datagram = i % 8 == 0 ? second : first;
      (void)::sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&server), sizeof server);
    }
    ::close(fd);
    if (i % 6 == 5) std::this_thread::sleep_for(milliseconds(1));
  }
}

class PeerFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    http_port_ = FreePort();
    ASSERT_TRUE(server_.Start(
        {std::to_string(kCapacity), "2", "--http-port", std::to_string(http_port_),
         "--accounts-file", dir_.File("accounts.json"), "--port", std::to_string(port_),
         "--match-size", "2", "--bots", "1", "--bot-fill-interval", "0.1",
         "--selection-timeout", "0.5", "--launch-delay", "0.2", "--login-timeout", "2"},
        "", KRVSERV_SMALL_TABLE_BINARY))
        << server_.Log();
  }
  void TearDown() override { EXPECT_EQ(server_.Stop(), 0); }

  // Logs in and asks to play; true when "BeginMatch" came.
  static bool PlayToTheMatch(TestClient& client, std::int64_t uid) {
    client.SendRpc("ClientLogin", LoginArgs(uid));
    if (!client.WaitRpc("PartySize")) return false;
    client.SendRpc("JPR", MakeInt32Args(uid == 1 ? 1 : 2));
    return client.WaitRpc("BeginMatch", milliseconds(15000)).has_value();
  }

  Bytes ConnectDatagram(std::int32_t peer_num) const {
    std::array<std::uint8_t, 16> identity{};
    return MakeSystemMsg(kSysConnect, MakeConnectBody(peer_num, identity));
  }

  TempDir dir_;
  ServerProcess server_;
  std::uint16_t port_ = 0;
  std::uint16_t http_port_ = 0;
};

TEST_F(PeerFlood, TableStaysBoundedAndPlayersGetThrough) {
  const long rss_before = ResidentKiB(server_.pid());
  ASSERT_GT(rss_before, 0);

  TestClient during(port_);
  ASSERT_TRUE(during.Handshake(1));
  std::thread flood([&] {
    SendFromFreshSources(port_, kFloodSources, ConnectDatagram(kFloodPeerNum),
                         MakeSystemMsg(kSysEstablished, {}));
  });
  EXPECT_TRUE(PlayToTheMatch(during, 1)) << server_.Log().substr(0, 4000);
  flood.join();
  const long rss_after_flood = ResidentKiB(server_.pid());

  EXPECT_TRUE(server_.WaitForLog("[krvserv] tabela de peers: "));
  EXPECT_EQ(server_.CountInLog("entradas sem login cederam o lugar"), 1);
  EXPECT_EQ(server_.CountInLog("tabela de peers cheia"), 0);
  const auto displaced =
      ReadMetric(http_port_, "krvserv_peer_table_events_total{reason=\"displaced_table_full\"}");
  ASSERT_TRUE(displaced);
  // How many of the flood's datagrams the kernel delivers depends on how
  // busy the machine is; that the full table made room at all is the point.
  EXPECT_GT(*displaced, 0u);
  EXPECT_LE(ReadMetric(http_port_, "krvserv_peers").value_or(0), static_cast<std::uint64_t>(kCapacity));
  // The release build grows by under a megabyte here, and by about eight
  // when the table keeps every source it hears (some 18,000 of the flood).
  // Under the sanitizers the figure says nothing: every displaced entry's
  // memory stays in quarantine.
  if (!kThreadSanitizer && !kAddressSanitizer) {
    EXPECT_LT(rss_after_flood - rss_before, kMaxGrowthKiB)
        << rss_before << " KiB -> " << rss_after_flood << " KiB";
  }

  // The Connect entries go 2 s after their Connect, the established ones at
  // the same age or once their unanswered greeting times out: the player is
  // left alone.
  EXPECT_TRUE(WaitForMetric(http_port_, "krvserv_peers", [](std::uint64_t n) { return n == 1; }))
      << ReadMetric(http_port_, "krvserv_peers").value_or(0);

  TestClient after(port_);
  ASSERT_TRUE(after.Handshake(2));
  EXPECT_TRUE(PlayToTheMatch(after, 2));
}

}  // namespace
}  // namespace krv::test
