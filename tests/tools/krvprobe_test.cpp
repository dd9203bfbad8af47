// The probe against the real server: a healthy server, a port where nothing
// answers, and the command line it refuses.
#include <gtest/gtest.h>

#include <csignal>

#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

TEST(Krvprobe, ReportsAHealthyServerAndLeavesNoSession) {
  const std::uint16_t port = FreePort();
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port)})) << server.Log();
  // The second round runs against the same server process, so it also shows that the first probe
  // left the server able to greet a new peer.
  for (int round = 0; round < 2; ++round) {
    const RunResult r = RunProgram(KRVPROBE_BINARY, {"--port", std::to_string(port)});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the text after "ping " is left unchecked.
    EXPECT_EQ(r.out.rfind("krvprobe: udp://127.0.0.1:" + std::to_string(port) +
                              " ok: VersionCheck 1.0.6.3, ping ",
                          0),
              0u)
        << r.out;
  }
  // Each probe connected, was greeted once, and disconnected.
  EXPECT_TRUE(server.WaitForLog("[krvserv] Disconnect peerNum=", std::chrono::seconds(5), 2))
      << server.Log();
  // The count is exact, so a repeated greeting fails here. Waiting for both disconnects first
  // means both sessions are over when the log is counted.
  EXPECT_EQ(server.CountInLog("-> RPC VersionCheck"), 2);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(Krvprobe, FailsWhereNoServerAnswers) {
  // Keeping the socket open for the whole test stops another process from taking the port and
  // answering there.
  UdpSocket silent;  // holds the port and never answers
  const RunResult r = RunProgram(
      KRVPROBE_BINARY, {"--port", std::to_string(silent.local_port()), "--timeout", "0.3"});
  // Status 1 means the probe ran and got no answer; a refused command line gives 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "krvprobe: udp://127.0.0.1:" + std::to_string(silent.local_port()) +
                       ": no Connect reply\n");
}

TEST(Krvprobe, RefusesBadCommandLines) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--address", "localhost"}, "krvprobe: --address must be an IPv4 address: localhost\n"},
      {{"--address", "127.0.0.256"},
       "krvprobe: --address must be an IPv4 address: 127.0.0.256\n"},
      {{"--address", "::1"}, "krvprobe: --address must be an IPv4 address: ::1\n"},
      {{"--port", "0"}, "krvprobe: bad --port 0\n"},
      {{"--port", "12x"}, "krvprobe: bad --port 12x\n"},
      {{"--timeout", "-1"}, "krvprobe: bad --timeout -1\n"},
      {{"--bogus"}, "krvprobe [--port 6112] [--address 127.0.0.1] [--timeout 3]\n"},
      {{"--port"}, "krvprobe [--port 6112] [--address 127.0.0.1] [--timeout 3]\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunProgram(KRVPROBE_BINARY, c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace krv::test
