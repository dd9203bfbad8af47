// The attacks that filled the peer table for good, scaled to the test-only
// build's table of 1,000 entries (the rate-limit table of as many) with
// the public server's idle time, caps and login age, each sent by krvload
// from sockets bound to addresses of 127.0.0.0/8 that never read a reply:
// ten addresses of many ports each doing a blind handshake (Connect,
// ConnectionEstablished, the acknowledgement of the greeting's predictable
// sequence 1), ten times the table's size in blind handshakes from forged
// addresses, and three times its size in forged pings. A real client logs
// in within 2 s while each runs and after it, and resident memory stays
// bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/metrics_reader.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLoginWithin{2000};
// The sanitizer builds take in a quarter of what the release build does, so
// they get a quarter of each attack: still well beyond the table's size.
constexpr int kScale = kThreadSanitizer || kAddressSanitizer ? 4 : 1;
constexpr long kMaxGrowthKiB = 16 * 1024;

struct Attack {
  const char* what;
  const char* pattern;
  int sources;
  int per_address;
  int rate;  // sources a second: every attack lasts two seconds
  const char* source;
};

bool LogsIn(std::uint16_t port, std::int32_t peer_num) {
  TestClient client(port);
  if (!client.Handshake(peer_num, kLoginWithin)) return false;
  client.SendRpc("ClientLogin", LoginArgs(peer_num));
  return client.WaitRpc("PartySize", kLoginWithin).has_value();
}

TEST(ForgedFlood, ARealClientLogsInDuringAndAfterEachAttack) {
  const std::vector<Attack> attacks = {
      {"10 addresses x 1,000 ports, handshake and silence", "handshake", 10000, 1000, 5000,
       "127.60.0.1"},
      {"10,000 forged blind handshakes", "handshake", 10000, 1, 5000, "127.61.0.1"},
      {"3,000 forged pings", "ping", 3000, 1, 1500, "127.62.0.1"},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    TempDir dir;
    ServerProcess server;
    const std::uint16_t port = FreePort();
    const std::uint16_t http_port = FreePort();
    ASSERT_TRUE(server.Start({"1000", "120", "--port", std::to_string(port), "--http-port",
                              std::to_string(http_port), "--accounts-file",
                              dir.File("accounts.json")},
                             "", KRVSERV_SMALL_TABLE_BINARY))
        << server.Log();
    const long rss_before = ResidentKiB(server.pid());
    const pid_t flood = StartProgram(
        KRVLOAD_BINARY,
        {"flood", "--port", std::to_string(port), "--pattern", attack.pattern, "--sources",
         std::to_string(attack.sources / kScale), "--per-address",
         std::to_string(attack.per_address), "--rate", std::to_string(attack.rate / kScale),
         "--source", attack.source, "--threads", "2"},
        dir.File("flood.out"), dir.File("flood.err"));
    ASSERT_GT(flood, 0);
    // Under way once the server has heard a fifth of it.
    EXPECT_TRUE(WaitForMetric(http_port, "krvserv_datagrams_received_total",
                              [&](std::uint64_t n) { return n >= attack.sources / 5u / kScale; }));
    EXPECT_TRUE(LogsIn(port, 1)) << "during";
    EXPECT_EQ(WaitProcess(flood, std::chrono::seconds(30)), 0) << ReadFile(dir.File("flood.err"));
    EXPECT_TRUE(LogsIn(port, 2)) << "after";
    EXPECT_LE(ReadMetric(http_port, "krvserv_peers").value_or(0), 1000u);
    // Under the sanitizers the figure says nothing: every displaced entry's
    // memory stays in quarantine.
    if (!kThreadSanitizer && !kAddressSanitizer) {
      const long rss_after = ResidentKiB(server.pid());
      EXPECT_LT(rss_after - rss_before, kMaxGrowthKiB) << rss_before << " -> " << rss_after;
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

}  // namespace
}  // namespace krv::test
