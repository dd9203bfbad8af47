// The Wireshark dissector, read by tshark from a pcap recorded on loopback
// while a game client plays a match start against the real server.
// Recording needs the right to capture packets (root, or dumpcap's
// capture capability); where that is refused the test says so and skips.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "match_start.h"
#include "protocol/protocol.h"
#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::seconds;

const std::string kDissector = std::string(KRV_SOURCE_DIR) + "/tools/wireshark/krvserv.lua";

TEST(Dissector, TsharkReadsALoopbackRecordingOfAMatchStart) {
  const std::string tshark = FindOnPath("tshark");
  const std::string dumpcap = FindOnPath("dumpcap");
  ASSERT_FALSE(tshark.empty() || dumpcap.empty()) << "tshark is missing: run scripts/deps.sh";
  TempDir dir;
  const std::string pcap = dir.File("lobby.pcapng");
  const std::uint16_t port = FreePort();

  ServerProcess recorder;
  if (!recorder.StartProgram(dumpcap,
                             {"-q", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w",
                              pcap},
                             "File: ")) {
    const std::string log = recorder.Log();
    if (log.find("ermission") != std::string::npos ||
        log.find("not permitted") != std::string::npos) {
      GTEST_SKIP() << "capturing on loopback is not permitted here: " << log;
    }
    FAIL() << "dumpcap did not start: " << log;
  }
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port), "--match-size", "1",
                            "--selection-timeout", "30", "--launch-delay", "0", "--zone-port",
                            "7001"}))
      << server.Log();
  ASSERT_TRUE(PlayMatchStart(port, server));
  {
    // A datagram whose second message runs past its end.
    UdpSocket stray;
    Bytes garbage = MakeSystemMsg(kSysEstablished, {});
    garbage.insert(garbage.end(), {0x89, 0x01, 0x00, 0x0a, 0x01});
    stray.SendTo(port, garbage);
    ASSERT_TRUE(stray.Receive(std::chrono::milliseconds(2000)));  // its VersionCheck
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // The capture ring hands packets over block by block, and a block still
  // filling when dumpcap is told to stop is lost: give the last one time
  // to time out (dumpcap's read time-out is 250 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // dumpcap writes what it holds and ends on SIGINT.
  EXPECT_EQ(recorder.Stop(SIGINT, seconds(10)), 0) << recorder.Log();

  const RunResult read = RunProgram(tshark, {"-r", pcap, "-X", "lua_script:" + kDissector, "-o",
                                             "krv.udp_port:" + std::to_string(port)},
                                    "", seconds(60));
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out.find("Lua"), std::string::npos) << read.out;
  EXPECT_EQ(read.err.find("Lua"), std::string::npos) << read.err;
  for (const std::string& expected : {
           // client to server
           std::string("KRV 88 Connect protocol=\"uLinkP2P 1.6\" peerNum=5\n"),
           std::string("KRV 47 ConnectionEstablished\n"),
           std::string(" RPC ClientLogin uid=42 ticket=\"ticket\" i64=0 i32a=0 i32b=0\n"),
           std::string(" RPC ClientSelectOp value=7 slot=1\n"),
           std::string(" RPC ClientReady\n"),
           std::string(" ack ch17:1\n"),
           // server to client
           std::string(" ConnectReply peerNum=5\n"),
           std::string(" RPC VersionCheck version=\"1.0.6.3\"\n"),
           std::string(" RPC PartySize size=8\n"),
           std::string(" RPC EnterRoom clientId=1 pad=[00 00 00] matchType=2 roomKind="),
           std::string(" RPC AddPlayer clientId=1 name=\"player\" ready=0 ship=-1 "),
           std::string(" RPC SelectOps clientId=1 values=[-1,7]\n"),
           std::string(" RPC BeginMatch zone="),
           std::string(" host=\"127.0.0.1\" port=7001 matchType=2\n"),
           std::string(" Pong echo="),
           std::string(" ConnectionEstablished; <stops making sense at byte 5>\n"),
       }) {
    EXPECT_NE(read.out.find(expected), std::string::npos) << expected << "\n" << read.out;
  }

  // The detail view shows each message's fields and flags what the server
  // would stop reading at.
  const RunResult detail = RunProgram(tshark, {"-r", pcap, "-X", "lua_script:" + kDissector, "-o",
                                               "krv.udp_port:" + std::to_string(port), "-V"},
                                      "", seconds(60));
  ASSERT_EQ(detail.status, 0) << detail.err;
  for (const std::string& expected : {
           std::string("krvserv, client to server"),
           std::string("krvserv, server to client"),
           std::string("Sequence: 5"),
           std::string("Acknowledged channel: 17"),
           std::string("Argument: host=\"127.0.0.1\""),
           std::string("declared length runs past the end; the server stops here"),
       }) {
    EXPECT_NE(detail.out.find(expected), std::string::npos) << expected;
  }

  // On its default port the dissector leaves this recording alone.
  const RunResult other = RunProgram(tshark, {"-r", pcap, "-X", "lua_script:" + kDissector}, "",
                                     seconds(60));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out.find("KRV"), std::string::npos) << other.out;
}

}  // namespace
}  // namespace krv::test
