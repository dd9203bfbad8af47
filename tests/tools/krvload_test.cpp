// The load generator against the real server and against its own echo:
// each mode briefly with a few peers, the report it prints, what the
// server saw, and the runs it must fail (no answer, a Disconnect, clients
// stuck short of the match) or refuse (targets outside 127.0.0.0/8).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

RunResult RunLoad(const std::vector<std::string>& args) {
  return RunProgram(KRVLOAD_BINARY, args, "", seconds(60));
}

std::string Report(const RunResult& r) { return "stdout:\n" + r.out + "stderr:\n" + r.err; }

// The number after a report line's label ("  pings sent        200 (...)"),
// or -1 when the line is missing.
double Figure(const std::string& report, const std::string& label) {
  const std::size_t at = report.find("  " + label + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(report.c_str() + at + 2 + label.size(), nullptr);
}

class Krvload : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> args) {
    port_ = FreePort();
    args.insert(args.end(), {"--no-http", "--port", std::to_string(port_)});
    ASSERT_TRUE(server_.Start(args)) << server_.Log();
  }
  std::string Port() const { return std::to_string(port_); }

  std::uint16_t port_ = 0;
  ServerProcess server_;
};

TEST_F(Krvload, PingCountsEveryPongAndLeavesNoSessionBehind) {
  StartServer({});
  const RunResult r = RunLoad({"ping", "--port", Port(), "--peers", "20", "--rate", "10",
                               "--duration", "1", "--warmup", "0.2", "--threads", "2",
                               "--server-pid", std::to_string(server_.pid())});
  ASSERT_EQ(r.status, 0) << Report(r);
  EXPECT_TRUE(Contains(r.out, "  established       20 of 20 in ")) << r.out;
  EXPECT_TRUE(Contains(r.out, ", lost 0 (0.00%)\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  round trip ms     p50 ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "% of a core over ")) << r.out;
  EXPECT_TRUE(Contains(r.out, " KiB with the peers established\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("result: ok\n")) << r.out;
  // Every peer came from an address of its own range, was greeted once,
  // acknowledged the greeting and said goodbye.
  EXPECT_TRUE(server_.WaitForLog("[krvserv] Disconnect peerNum=", seconds(5), 20)) << server_.Log();
  EXPECT_EQ(server_.CountInLog("-> RPC VersionCheck"), 20);
  EXPECT_EQ(server_.CountInLog("retransmitindo"), 0) << server_.Log();
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(Krvload, PingMeasuresTheEchoBaselines) {
  // The bare echo, and the batched one that takes and answers many
  // datagrams per call.
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "bare");
    const std::uint16_t port = FreePort();
    RunResult echo;
    std::thread echo_thread([&] {
      std::vector<std::string> args{"echo", "--port", std::to_string(port), "--duration", "6"};
      if (batched) args.push_back("--batched");
      echo = RunLoad(args);
    });
    // The echo answers once it is bound.
    UdpSocket socket;
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      socket.SendTo(port, {7, 0, 0, 0});
      answered = socket.Receive(milliseconds(20)).has_value();
    }
    ASSERT_TRUE(answered);
    const RunResult r = RunLoad({"ping", "--echo", "--port", std::to_string(port), "--peers", "10",
                                 "--rate", "20", "--duration", "1", "--warmup", "0"});
    // Idle peers beside the echo only hold their sockets: nothing to establish.
    const RunResult idle = RunLoad({"idle", "--echo", "--port", std::to_string(port), "--peers", "3",
                                    "--duration", "0.2"});
    echo_thread.join();
    EXPECT_EQ(idle.status, 0) << Report(idle);
    EXPECT_TRUE(Contains(idle.out, "  established       3 of 3 in ")) << idle.out;
    ASSERT_EQ(r.status, 0) << Report(r);
    EXPECT_TRUE(Contains(r.out, "(echo): 10 peers, 20 pings/s each")) << r.out;
    // Ten peers at 20 a second for a second, give or take the edges of the
    // window on a loaded machine.
    EXPECT_NEAR(Figure(r.out, "pings sent"), 200, 10) << r.out;
    EXPECT_NEAR(Figure(r.out, "pongs per second"), 200, 20) << r.out;
    EXPECT_TRUE(Contains(r.out, ", lost 0 (0.00%)\n")) << r.out;
    EXPECT_EQ(echo.status, 0) << Report(echo);
    EXPECT_TRUE(echo.out.starts_with("krvload echo udp://127.0.0.1:" + std::to_string(port) +
                                      (batched ? " (batched)\n" : "\n")))
        << echo.out;
    EXPECT_TRUE(Contains(echo.out, " datagrams echoed\n")) << echo.out;
  }
}

TEST_F(Krvload, MatchBringsEveryClientToBeginMatch) {
  const struct {
    std::vector<std::string> server;
    std::string clients;
    int rooms;
  } cases[] = {
      // Rooms of three players, all ready before the deadline.
      {{"--match-size", "3", "--bots", "0", "--selection-timeout", "20", "--launch-delay", "0.1"},
       "6", 2},
      // Two players in a room of four that bots fill.
      {{"--match-size", "4", "--bots", "3", "--bot-fill-interval", "0.05", "--selection-timeout",
        "20", "--launch-delay", "0.1"},
       "2", 1},
  };
  for (const auto& c : cases) {
    StartServer(c.server);
    const RunResult r = RunLoad({"match", "--port", Port(), "--clients", c.clients, "--timeout",
                                 "30"});
    EXPECT_EQ(r.status, 0) << Report(r) << server_.Log();
    EXPECT_TRUE(Contains(r.out, "  in the match      " + c.clients + " of " + c.clients + "\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "  first Connect to last BeginMatch ")) << r.out;
    for (const char* rpc : {"ClientLogin", "JPR", "ClientSelectShip", "ClientSelectWeapon",
                            "ClientSelectAvatar", "ClientReady"}) {
      const std::size_t at = r.out.find(std::string("  ") + rpc + " ");
      ASSERT_NE(at, std::string::npos) << rpc << "\n" << r.out;
      EXPECT_TRUE(Contains(r.out.substr(at, r.out.find('\n', at) - at), "(" + c.clients + ")"))
          << rpc << "\n" << r.out;
    }
    // The server logs a match's start after sending its last "BeginMatch",
    // so the line may still be on its way when the last client has it.
    EXPECT_TRUE(server_.WaitForLog("[krvserv] Partida iniciada: ", seconds(5), c.rooms))
        << server_.Log();
    EXPECT_EQ(server_.CountInLog("motivo=todos-ready"), c.rooms) << server_.Log();
    EXPECT_EQ(server_.CountInLog("[krvserv] Partida iniciada: "), c.rooms);
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
  }
}

TEST_F(Krvload, IdlePeersAcknowledgeAndHoldUntilStopped) {
  StartServer({});
  // Stopped by SIGTERM after a second, as a script stops it.
  const RunResult r = RunProgram("/usr/bin/timeout",
                                 {"--preserve-status", "-s", "TERM", "1.5", KRVLOAD_BINARY, "idle",
                                  "--port", Port(), "--peers", "8", "--per-address", "3"},
                                 "", seconds(30));
  ASSERT_EQ(r.status, 0) << Report(r);
  EXPECT_TRUE(Contains(r.out, "  established       8 of 8 in ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  held              ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("result: ok\n")) << r.out;
  EXPECT_TRUE(server_.WaitForLog("[krvserv] Disconnect peerNum=", seconds(5), 8)) << server_.Log();
  EXPECT_EQ(server_.CountInLog("retransmitindo"), 0) << server_.Log();
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(Krvload, PeersThatNeverEstablishFailTheRun) {
  UdpSocket silent;  // holds a port and never answers
  const RunResult r = RunLoad({"ping", "--port", std::to_string(silent.local_port()), "--peers",
                               "3", "--timeout", "0.5"});
  EXPECT_EQ(r.status, 1) << Report(r);
  EXPECT_TRUE(Contains(r.out, "  established       0 of 3 in ")) << r.out;
  for (int peer = 0; peer < 3; ++peer) {
    EXPECT_TRUE(Contains(r.out, "  failed: peer " + std::to_string(peer) + " 127.42.0.1:"))
        << r.out;
  }
  EXPECT_TRUE(Contains(r.out, " at Connect: no Connect reply within 0.5 s\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("result: FAILED: 3 of 3 peers failed\n")) << r.out;
  EXPECT_EQ(r.err, "krvload: FAILED: 3 of 3 peers failed\n");
}

TEST_F(Krvload, ADisconnectFromARestartedServerFailsTheRun) {
  StartServer({});
  RunResult r;
  std::thread load([&] {
    r = RunLoad({"ping", "--port", Port(), "--peers", "4", "--rate", "5", "--duration", "4",
                 "--warmup", "0"});
  });
  // A peer logs in once it has the greeting; until then it repeats its
  // ConnectionEstablished, which would establish it afresh on the new server.
  const bool established = server_.WaitForLog("ClientLogin: ", seconds(10), 4);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
  // The new server knows none of the peers and answers their pings so.
  ServerProcess restarted;
  const bool started = restarted.Start({"--no-http", "--port", Port()});
  load.join();
  ASSERT_TRUE(established);
  ASSERT_TRUE(started) << restarted.Log();
  EXPECT_EQ(r.status, 1) << Report(r);
  EXPECT_TRUE(Contains(r.out, ": Disconnect \"Server restarted\" from the server\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("result: FAILED: 4 peers received a Disconnect\n")) << r.out;
  EXPECT_EQ(restarted.Stop(SIGTERM), 0);
}

TEST_F(Krvload, ClientsShortOfTheMatchAreEachReportedWithTheirStep) {
  // Rooms of ten and no bots: two clients wait in the queue for good.
  StartServer({"--match-size", "10", "--bots", "0"});
  const RunResult r = RunLoad({"match", "--port", Port(), "--clients", "2", "--timeout", "1.5"});
  EXPECT_EQ(r.status, 1) << Report(r);
  EXPECT_TRUE(Contains(r.out, "  in the match      0 of 2\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  failures by step  EnterRoom 2\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  failed: peer 0 ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  failed: peer 1 ")) << r.out;
  EXPECT_TRUE(Contains(r.out, " at EnterRoom: no EnterRoom within 1.5 s\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("result: FAILED: 2 of 2 clients failed\n")) << r.out;
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST(KrvloadCommandLine, RefusesTargetsOutsideLoopbackAndBadValues) {
  const std::string usage_start = "krvload ping  [--peers 100]";
  const struct {
    std::vector<std::string> args;
    std::string err;  // whole message, or the start of the usage text
  } cases[] = {
      {{"ping", "--address", "10.0.0.1"},
       "krvload: --address must be an IPv4 address in 127.0.0.0/8: 10.0.0.1\n"},
      {{"echo", "--address", "0.0.0.0"},
       "krvload: --address must be an IPv4 address in 127.0.0.0/8: 0.0.0.0\n"},
      {{"idle", "--source", "192.168.1.1"},
       "krvload: --source must be an IPv4 address in 127.0.0.0/8: 192.168.1.1\n"},
      {{"match", "--address", "localhost"},
       "krvload: --address must be an IPv4 address in 127.0.0.0/8: localhost\n"},
      {{"ping", "--rate", "31"}, "krvload: bad --rate 31 (0.1 to 30 pings a second per peer)\n"},
      {{"ping", "--peers", "0"}, "krvload: bad --peers 0\n"},
      {{"match", "--clients", "12x"}, "krvload: bad --clients 12x\n"},
      {{"idle", "--port", "70000"}, "krvload: bad --port 70000\n"},
      {{"ping", "--source", "127.255.255.250", "--peers", "10", "--per-address", "1"},
       "krvload: the source addresses would leave 127.0.0.0/8: use a lower --source or a higher "
       "--per-address\n"},
      {{"idle", "--server-pid", "2147483647"},
       "krvload: --server-pid 2147483647: no such process to read in /proc\n"},
      {{"match", "--peers", "5"}, usage_start},
      {{"echo", "--peers", "5"}, usage_start},
      {{"bogus"}, usage_start},
      {{}, usage_start},
      {{"ping", "--port"}, usage_start},
  };
  for (const auto& c : cases) {
    const RunResult r = RunLoad(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
}  // namespace krv::test
