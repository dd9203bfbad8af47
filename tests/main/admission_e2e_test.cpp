// Who gets into the peer table while a forger holds it, through the real
// binary: sources forged on addresses of 127.0.0.0/8, each sending one
// datagram and never reading a reply, against real clients that do the
// whole handshake and log in. The full-size table where only the caps of an
// address and a /24 are at stake, the test-only 1,000-entry table where the
// table must be full (the forger's rates are scaled with the table: what
// 4,000 datagrams a second do to 100,000 entries, 40 do to 1,000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/metrics_reader.h"
#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

constexpr std::int32_t kForgedPeerNum = 777;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes ConnectMsg(std::int32_t peer_num) {
  return MakeSystemMsg(kSysConnect, MakeConnectBody(peer_num, {}));
}

// Connect and ConnectionEstablished in one datagram: a handshake that
// never acknowledges its greeting.
Bytes UnackedHandshake() {
  return Concat({ConnectMsg(kForgedPeerNum), MakeSystemMsg(kSysEstablished, {})});
}

// A handshake that acknowledges the greeting's predictable number.
Bytes BlindHandshake() {
  return Concat({ConnectMsg(kForgedPeerNum), MakeSystemMsg(kSysEstablished, {}),
                 MakeAck(0, 17, 1)});
}

// ConnectionEstablished, a "ClientLogin" on an unreliable channel and the
// acknowledgements of the greeting and the login's three answers: a login
// in one datagram that never reads a reply.
Bytes BlindLogin(std::int64_t uid) {
  Bytes out = Concat({MakeSystemMsg(kSysEstablished, {}),
                      MakeDataMsg(kMsgData, 0, 0, MakeRpc("ClientLogin", LoginArgs(uid)))});
  for (std::uint16_t seq = 1; seq <= 4; ++seq) AppendAck(out, seq - 1, 17, seq);
  return out;
}

std::uint32_t Host(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Sends one datagram from each source: `host_of(i)` and `port_of(i)` name
// the i-th, `datagram_of(i)` what it sends; `rate` sources a second, until
// `count` or `stop`.
struct Forger {
  std::function<std::uint32_t(int)> host_of;
  std::function<std::uint16_t(int)> port_of;
  std::function<Bytes(int)> datagram_of;
  double rate = 1000;
  int count = 0;

  void Run(std::uint16_t server_port, const std::atomic<bool>& stop) const {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count && !stop; ++i) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      Seconds(i / rate)));
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(host_of(i));
      local.sin_port = htons(port_of(i));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
        const Bytes datagram = datagram_of(i);
        (void)::sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&server), sizeof server);
      }
      ::close(fd);
    }
  }
};

// A real client from `host`: Connect, `gap` before ConnectionEstablished,
// then the login; true when "PartySize" came within `limit` of the start.
bool LogsIn(std::uint16_t port, std::uint32_t host, std::int64_t uid, milliseconds gap,
            milliseconds limit = milliseconds(2000)) {
  TestClient client(port, host);
  const auto start = std::chrono::steady_clock::now();
  const auto left = [&] {
    return std::chrono::duration_cast<milliseconds>(limit -
                                                    (std::chrono::steady_clock::now() - start));
  };
  if (!client.Connect(static_cast<std::int32_t>(uid), left())) return false;
  std::this_thread::sleep_for(gap);
  client.Establish();
  if (!client.WaitRpc("VersionCheck", left())) return false;
  client.SendRpc("ClientLogin", LoginArgs(uid));
  return client.WaitRpc("PartySize", std::max(left(), milliseconds(1))).has_value();
}

class Admission : public ::testing::Test {
 protected:
  void StartServer(bool small_table, std::vector<std::string> extra = {}) {
    port_ = FreePort();
    std::vector<std::string> args;
    if (small_table) args = {"1000", "120"};
    for (const std::string& arg :
         {std::string("--port"), std::to_string(port_), std::string("--no-http"),
          std::string("--quiet")}) {
      args.push_back(arg);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(args, "", small_table ? KRVSERV_SMALL_TABLE_BINARY : KRVSERV_BINARY))
        << server_.Log();
  }
  void TearDown() override { EXPECT_EQ(server_.Stop(), 0); }

  // Runs the forger on a thread of its own until `stop` or its count.
  std::thread Forge(Forger forger) {
    return std::thread([this, forger] { forger.Run(port_, stop_); });
  }

  ServerProcess server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
};

// Forged handshakes that never acknowledge, `sources` of them at `rate` a
// second over `threads` threads, time out together: a player pinging every
// 0.1 s waits under a second for every pong, and a fresh address logs in
// within 2 s, during the flood and for `watch` seconds from its start.
void ExpectMassTimeoutUnfelt(std::uint16_t port, int sources, double rate, int threads,
                             Seconds watch) {
  TestClient player(port, Host(127, 11, 0, 1));
  ASSERT_TRUE(player.Handshake(1));
  player.SendRpc("ClientLogin", LoginArgs(1));
  ASSERT_TRUE(player.WaitRpc("PartySize"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> forging;
  for (int t = 0; t < threads; ++t) {
    Forger forger{[t, threads](int i) {
                    const auto n = static_cast<std::uint32_t>(i * threads + t);
                    return Host(127, 10 + n / 50000, (n % 50000) / 200, 1 + n % 200);
                  },
                  [](int) { return std::uint16_t{20000}; },
                  [](int) { return UnackedHandshake(); }, rate / threads, sources / threads};
    forging.emplace_back([forger, port, &stop] { forger.Run(port, stop); });
  }
  std::atomic<bool> probing{true};
  std::atomic<int> probes{0};
  std::atomic<int> probes_in{0};
  std::thread prober([&] {
    for (std::int64_t uid = 100; probing; ++uid) {
      ++probes;
      if (LogsIn(port, Host(127, 12, static_cast<std::uint32_t>(uid / 250 % 250),
                            static_cast<std::uint32_t>(uid % 250 + 1)),
                 uid, milliseconds(0))) {
        ++probes_in;
      }
      std::this_thread::sleep_for(milliseconds(300));
    }
  });
  double longest = 0;
  int lost = 0;
  const auto until = std::chrono::steady_clock::now() + watch;
  while (std::chrono::steady_clock::now() < until) {
    const auto sent = std::chrono::steady_clock::now();
    if (!player.Ping(milliseconds(1000))) ++lost;
    longest = std::max(longest, Seconds(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_until(sent + milliseconds(100));
  }
  probing = false;
  prober.join();
  for (std::thread& thread : forging) thread.join();
  std::printf("longest pong wait %.3f s, %d pings lost; %d of %d probes logged in\n", longest,
              lost, probes_in.load(), probes.load());
  EXPECT_EQ(lost, 0);
  EXPECT_LT(longest, 1.0);
  EXPECT_GT(probes.load(), 5);
  EXPECT_EQ(probes_in.load(), probes.load());
}

TEST_F(Admission, AMassTimeoutKeepsPlayersAnsweredAndNewcomersComing) {
  StartServer(true);
  ExpectMassTimeoutUnfelt(port_, 3000, 2000, 1, Seconds(8));
}

// The same at full size: 100,000 at 50,000 a second, watched for 25 s.
// Some 30 s: run by hand with --gtest_also_run_disabled_tests.
TEST_F(Admission, DISABLED_AMassTimeoutAtFullSize) {
  StartServer(false);
  ExpectMassTimeoutUnfelt(port_, 100000, 50000, 4, Seconds(25));
}

// A client whose ConnectionEstablished comes 10 ms to 1 s after its Connect
// reply logs in, `tries` times each, while forged handshakes keep a table
// of `capacity` full at `rate` a second: it is the newest entry, not the
// first to go.
void ExpectHandshakesInAFullTable(std::uint16_t port, int capacity, double rate, int tries) {
  std::atomic<bool> stop{false};
  const auto host_of = [](std::uint32_t first) {
    return [first](int i) {
      const auto n = static_cast<std::uint32_t>(i);
      return Host(127, first + n / 50000, (n % 50000) / 200, 1 + n % 200);
    };
  };
  Forger fill{host_of(3), [](int) { return std::uint16_t{20000}; },
              [](int) { return BlindHandshake(); }, 50000, capacity + capacity / 10};
  fill.Run(port, stop);
  Forger steady = fill;
  steady.host_of = host_of(14);
  steady.rate = rate;
  steady.count = 1000000;
  std::thread forging([steady, port, &stop] { steady.Run(port, stop); });
  int logged_in = 0;
  int attempts = 0;
  std::int64_t uid = 1;
  for (int gap : {10, 50, 200, 1000}) {
    int here = 0;
    for (int i = 0; i < tries; ++i, ++attempts, ++uid) {
      if (LogsIn(port, Host(127, 2, 0, static_cast<std::uint32_t>(uid)), uid, milliseconds(gap),
                 milliseconds(3000))) {
        ++here;
      }
    }
    std::printf("%d ms between Connect reply and ConnectionEstablished: %d of %d logged in\n",
                gap, here, tries);
    logged_in += here;
  }
  stop = true;
  forging.join();
  EXPECT_EQ(logged_in, attempts);
}

// The small table under 40 a second, as 4,000 would the full one.
TEST_F(Admission, AClientMidHandshakeIsTheNewestInAFullTable) {
  StartServer(true);
  ExpectHandshakesInAFullTable(port_, 1000, 40, 2);
}

// Full size: 4,000 a second, five tries each. Some 20 s: run by hand with
// --gtest_also_run_disabled_tests.
TEST_F(Admission, DISABLED_AClientMidHandshakeIsTheNewestInAFullTableAtFullSize) {
  StartServer(false);
  ExpectHandshakesInAFullTable(port_, 100000, 4000, 5);
}

// While the table has room, the caps of an address and of its /24 do not
// bind: 1,000 forged handshakes a second from a NAT's address, or from
// the rest of its /24, do not push out its players in the handshake.
TEST_F(Admission, ANatAndItsSubnetUnderForgedHandshakes) {
  StartServer(false);
  std::int64_t uid = 1;
  int logged_in = 0;
  int tries = 0;
  for (const bool same_address : {true, false}) {
    stop_ = false;
    Forger forger{[same_address](int i) {
                    return same_address ? Host(127, 0, 0, 1)
                                        : Host(127, 0, 0, 2 + static_cast<std::uint32_t>(i % 250));
                  },
                  [](int i) { return static_cast<std::uint16_t>(30000 + i % 30000); },
                  [](int) { return BlindHandshake(); }, 1000, 100000};
    std::thread forging = Forge(forger);
    std::this_thread::sleep_for(milliseconds(300));
    int here = 0;
    for (int gap : {10, 50, 200, 1000}) {
      ++tries;
      if (LogsIn(port_, Host(127, 0, 0, 1), uid++, milliseconds(gap))) ++here;
    }
    std::printf("forged from the %s: %d of 4 logged in\n", same_address ? "address" : "/24",
                here);
    logged_in += here;
    stop_ = true;
    forging.join();
  }
  EXPECT_EQ(logged_in, tries);
}

// A table of `capacity` filled with blind logins that the forger keeps
// alive at `refresh_rate` datagrams a second, one per entry in turn: after
// `wait`, ten newcomers each take the place of one silent past the yield
// time.
void ExpectNewcomersAmongBlindLogins(std::uint16_t port, pid_t server, int capacity,
                                     double refresh_rate, Seconds wait) {
  const long resident_before = ResidentKiB(server);
  std::atomic<bool> stop{false};
  const auto host_of = [capacity](int i) {
    const auto n = static_cast<std::uint32_t>(i % capacity);
    return Host(127, 20 + n / 50000, (n % 50000) / 200, 1 + n % 200);
  };
  Forger fill{host_of, [](int) { return std::uint16_t{20000}; },
              [](int i) { return BlindLogin(100000 + i); }, 50000, capacity};
  fill.Run(port, stop);
  std::printf("server resident %ld KiB before the fill, %ld KiB after\n", resident_before,
              ResidentKiB(server));
  Forger refresh{host_of, [](int) { return std::uint16_t{20000}; },
                 [](int) { return Bytes{0}; }, refresh_rate, 100000000};
  std::thread forging([refresh, port, &stop] { refresh.Run(port, stop); });
  std::this_thread::sleep_for(wait);
  int logged_in = 0;
  for (std::int64_t uid = 1; uid <= 10; ++uid) {
    if (LogsIn(port, Host(127, 7, 0, static_cast<std::uint32_t>(uid)), uid, milliseconds(0))) {
      ++logged_in;
    }
  }
  stop = true;
  forging.join();
  std::printf("%d of 10 newcomers logged in\n", logged_in);
  EXPECT_EQ(logged_in, 10);
}

// The small table, each entry refreshed every 2 s with a yield time of 1 s
// (as 5,000 a second refresh 100,000 entries every 20 s, against 10 s).
TEST_F(Admission, BlindLoginsKeptAliveYieldToNewcomers) {
  StartServer(true, {"--yield-silence", "1"});
  ExpectNewcomersAmongBlindLogins(port_, server_.pid(), 1000, 500, Seconds(1.5));
}

// Full size at the defaults: 5,000 a second. Some 15 s: run by hand with
// --gtest_also_run_disabled_tests.
TEST_F(Admission, DISABLED_BlindLoginsKeptAliveYieldToNewcomersAtFullSize) {
  StartServer(false);
  ExpectNewcomersAmongBlindLogins(port_, server_.pid(), 100000, 5000, Seconds(11));
}

// Two addresses hold a table of `capacity` with logged-in ports, half
// each; a third address's newcomers take places of theirs, past their
// share.
void ExpectAThirdAddressAmongTwo(std::uint16_t port, int capacity) {
  std::atomic<bool> stop{false};
  Forger fill{[](int i) { return i % 2 == 0 ? Host(127, 8, 0, 1) : Host(127, 8, 1, 1); },
              [](int i) { return static_cast<std::uint16_t>(10000 + i / 2); },
              [](int i) { return Concat({ConnectMsg(kForgedPeerNum), BlindLogin(100000 + i)}); },
              50000, capacity};
  fill.Run(port, stop);
  int logged_in = 0;
  for (std::int64_t uid = 1; uid <= 10; ++uid) {
    if (LogsIn(port, Host(127, 9, 0, 1), uid, milliseconds(0))) ++logged_in;
  }
  std::printf("%d of 10 newcomers of a third address logged in\n", logged_in);
  EXPECT_EQ(logged_in, 10);
}

// The small table with a share of 100 (as 4,096 of 100,000).
TEST_F(Admission, TwoAddressesOfLoggedInPortsYieldToAThird) {
  StartServer(true, {"--logins-per-address", "100"});
  ExpectAThirdAddressAmongTwo(port_, 1000);
  EXPECT_EQ(server_.CountInLog("tabela de peers cheia"), 0);
}

// Full size, 2 × 50,000 ports, at the defaults. Run by hand with
// --gtest_also_run_disabled_tests.
TEST_F(Admission, DISABLED_TwoAddressesOfLoggedInPortsYieldToAThirdAtFullSize) {
  StartServer(false);
  ExpectAThirdAddressAmongTwo(port_, 100000);
}

}  // namespace
}  // namespace krv::test
