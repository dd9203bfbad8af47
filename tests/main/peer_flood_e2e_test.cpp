// A flood of one-datagram sources against the real server with a small peer
// table (1,000 entries, 2 s idle time: the test-only build of the server):
// 24,000 source ports on 127.0.0.1 to 127.0.0.4 each send one Connect (one
// in eight a ConnectionEstablished) and are never heard from again. The table stops
// at its cap and says so once, resident memory stays bounded, the entries
// go after their idle time (or their reliable timeout), and a real client
// plays through to "BeginMatch" both during the flood and after it.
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
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

constexpr int kCapacity = 1000;
constexpr int kFloodSources = 24000;
constexpr int kSecondWave = 800;
constexpr std::int32_t kFloodPeerNum = 777;
constexpr std::int32_t kSecondWavePeerNum = 4242;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxGrowthKiB = 8 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kMaxGrowthKiB = 8 * 1024;
#else
constexpr long kMaxGrowthKiB = 3 * 1024;
#endif
#else
constexpr long kMaxGrowthKiB = 3 * 1024;
#endif

// One datagram from each of `count` fresh sockets, spread over the hosts
// 127.0.0.1 .. 127.0.0.4, paced so that the server's receive buffer keeps
// up. Each socket is closed at once: nobody ever answers.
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
    local.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(1 + i % 4));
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
    ASSERT_TRUE(server_.Start(
        {std::to_string(kCapacity), "2", "--no-http", "--port", std::to_string(port_),
         "--match-size", "2", "--bots", "1", "--bot-fill-interval", "0.1",
         "--selection-timeout", "0.5", "--launch-delay", "0.2"},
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

  ServerProcess server_;
  std::uint16_t port_ = 0;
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

  const std::string full = "[krvserv] tabela de peers cheia: peers=1000, datagramas de "
                           "endereços novos ignorados\n";
  EXPECT_TRUE(server_.WaitForLog(full));
  // The release build grows by under a megabyte here, and by about eight
  // when the table keeps every source it hears (some 18,000 of the flood).
  // The sanitizers' quarantine keeps the memory of erased entries resident
  // for a while, hence their wider bound.
  if (!kThreadSanitizer) {
    EXPECT_LT(rss_after_flood - rss_before, kMaxGrowthKiB)
        << rss_before << " KiB -> " << rss_after_flood << " KiB";
  }

  // The Connect entries go after 2 s idle, the established ones after their
  // unanswered greeting times out (about 4 s): then a second wave of fresh
  // sources fits in the table whole.
  std::this_thread::sleep_for(milliseconds(5000));
  SendFromFreshSources(port_, kSecondWave, ConnectDatagram(kSecondWavePeerNum),
                       ConnectDatagram(kSecondWavePeerNum));
  EXPECT_TRUE(server_.WaitForLog("Connect peerNum=4242\n", milliseconds(10000), kSecondWave))
      << server_.CountInLog("Connect peerNum=4242\n");
  EXPECT_EQ(server_.CountInLog(full), 1);

  TestClient after(port_);
  ASSERT_TRUE(after.Handshake(2));
  EXPECT_TRUE(PlayToTheMatch(after, 2));
}

}  // namespace
}  // namespace krv::test
