// The Wireshark dissector, run by tshark over the recording the real server
// wrote with --pcap while a game client played a match start: every frame
// decoded, traffic picked out by typed fields with -Y filters, one field per
// argument of every RPC layout krvcap knows, and the server's recording set
// against a live loopback recording of the same traffic. The live recording
// needs the right to capture packets (root, or dumpcap's capture
// capability); where that is refused that comparison says so and skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "match_start.h"
#include "protocol/protocol.h"
#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::seconds;

// The dissector as the build makes and installs it, its layouts from the
// server's table.
const std::string kDissector = KRV_DISSECTOR;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class Dissector : public ::testing::Test {
 protected:
  // One match start, recorded by the server (and, where allowed, live).
  static void SetUpTestSuite() {
    tshark_ = FindOnPath("tshark");
    const std::string dumpcap = FindOnPath("dumpcap");
    ASSERT_FALSE(tshark_.empty() || dumpcap.empty()) << "tshark is missing: run scripts/deps.sh";
    dir_ = new TempDir;
    port_ = FreePort();
    pcap_ = dir_->File("server.pcap");
    live_ = dir_->File("live.pcapng");

    ServerProcess recorder;
    if (!recorder.StartProgram(dumpcap,
                               {"-q", "-i", "lo", "-f", "udp port " + std::to_string(port_),
                                "-w", live_},
                               "File: ")) {
      live_refused_ = recorder.Log();
      if (live_refused_.find("ermission") == std::string::npos &&
          live_refused_.find("not permitted") == std::string::npos) {
        FAIL() << "dumpcap did not start: " << live_refused_;
      }
    }
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port_), "--pcap", pcap_,
                              "--match-size", "1", "--selection-timeout", "30",
                              "--launch-delay", "0", "--zone-port", "7001"}))
        << server.Log();
    ASSERT_TRUE(PlayMatchStart(port_, server));
    {
      // A datagram whose second message runs past its end.
      UdpSocket stray;
      Bytes garbage = MakeSystemMsg(kSysEstablished, {});
      garbage.insert(garbage.end(), {0x89, 0x01, 0x00, 0x0a, 0x01});
      stray.SendTo(port_, garbage);
      ASSERT_TRUE(stray.Receive(std::chrono::milliseconds(2000)));  // its VersionCheck
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    if (recorder.Running()) {
      // The capture ring hands packets over block by block, and a block
      // still filling when dumpcap is told to stop is lost: give the last
      // one time to time out (dumpcap's read time-out is 250 ms).
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      EXPECT_EQ(recorder.Stop(SIGINT, seconds(10)), 0) << recorder.Log();
    }
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // tshark over a recording with the dissector on the server's port.
  static RunResult Tshark(const std::string& file, std::vector<std::string> args) {
    std::vector<std::string> all = {"-r", file, "-X", "lua_script:" + kDissector, "-o",
                                    "krv.udp_port:" + std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(tshark_, all, "", seconds(60));
  }

  // The frames of the server's recording that the display filter selects.
  static int Count(const std::string& filter) {
    const RunResult r = Tshark(pcap_, {"-Y", filter, "-T", "fields", "-e", "frame.number"});
    EXPECT_EQ(r.status, 0) << filter << "\n" << r.err;
    return static_cast<int>(Lines(r.out).size());
  }

  static inline std::string tshark_;
  static inline TempDir* dir_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline std::string pcap_;
  static inline std::string live_;
  static inline std::string live_refused_;
};

TEST_F(Dissector, DecodesEveryFrameOfTheServersRecording) {
  const RunResult read = Tshark(pcap_, {});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out.find("Lua"), std::string::npos) << read.out;
  EXPECT_EQ(read.err.find("Lua"), std::string::npos) << read.err;
  for (const std::string& expected : {
           // client to server
           std::string("KRV 74 Connect protocol=\"uLinkP2P 1.6\" peer_num=5\n"),
           std::string("KRV 33 ConnectionEstablished\n"),
           std::string(" RPC ClientLogin uid=42 text=\"ticket\" reserved1=0 reserved2=0 "
                       "reserved3=0\n"),
           std::string(" RPC ClientSelectOp value=7 slot=1\n"),
           std::string(" RPC ClientReady\n"),
           std::string(" ack ch17:1\n"),
           // server to client: the messages of one datagram side by side
           std::string(" ConnectReply peer_num=5\n"),
           std::string(" RPC VersionCheck version=\"1.0.6.3\"\n"),
           std::string(" ack ch17:5; RPC PartySize size=8; RPC MinSoloLvl level=1;"),
           std::string(" RPC EnterRoom client_id=1 padding=[00 00 00] match_type=2 room_kind="),
           std::string(" RPC AddPlayer client_id=1 name=\"player\" ready=0 ship=-1 "),
           std::string(" RPC SelectOps client_id=1 ops=[-1,7]"),
           std::string(" RPC BeginMatch zone_name="),
           std::string(" zone_host=\"127.0.0.1\" zone_port=7001 match_type=2\n"),
           std::string(" Pong echo=["),
           std::string(" ConnectionEstablished; <stops making sense at byte 5>\n"),
       }) {
    EXPECT_NE(read.out.find(expected), std::string::npos) << expected << "\n" << read.out;
  }

  // Every frame is the lobby protocol over a valid IPv4 header. Frames are
  // datagrams, several of the server's holding many messages.
  const int frames = Count("frame");
  EXPECT_GT(frames, 20);
  EXPECT_EQ(Count("krv"), frames);
  const RunResult checked = Tshark(pcap_, {"-o", "ip.check_checksum:TRUE", "-Y",
                                           "ip.checksum.status == \"Good\"", "-T", "fields",
                                           "-e", "frame.number"});
  EXPECT_EQ(static_cast<int>(Lines(checked.out).size()), frames) << checked.err;

  // The detail view shows each field, and flags what the server would stop
  // reading at.
  const RunResult detail = Tshark(pcap_, {"-V"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  for (const std::string& expected : {
           std::string("krvserv, client to server"),
           std::string("krvserv, server to client"),
           std::string("Sequence: 5"),
           std::string("Acknowledged channel: 17"),
           std::string("BeginMatch zone_host: 127.0.0.1"),
           std::string("ops: 2 values [-1,7]"),
           std::string("declared length runs past the end; the server stops here"),
       }) {
    EXPECT_NE(detail.out.find(expected), std::string::npos) << expected;
  }

  // On its default port the dissector leaves this recording alone.
  const RunResult other = RunProgram(tshark_, {"-r", pcap_, "-X", "lua_script:" + kDissector},
                                     "", seconds(60));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out.find("KRV"), std::string::npos) << other.out;
}

// What the client sent is counted exactly; what the server sent at least
// once, since an acknowledgement late under a slow build lets it repeat.
TEST_F(Dissector, FiltersPickOutTrafficByTypedFields) {
  const std::string to_server = "udp.dstport == " + std::to_string(port_);
  const struct {
    std::string filter;
    int at_least;
    int at_most;
  } cases[] = {
      {"krv.system.id == 1 && krv.connect.peer_num == 5 && "
       "krv.connect.protocol == \"uLinkP2P 1.6\"", 1, 1},
      {"krv.rpc.name == \"ClientLogin\" && krv.clientlogin.uid == 42 && "
       "krv.clientlogin.text == \"ticket\"", 1, 1},
      // The client's first reliable message carries its peer number.
      {"krv.channel == 17 && krv.seq == 5 && krv.type == 1 && " + to_server, 1, 1},
      {"krv.jpr.match_type == 2", 1, 1},
      {"krv.clientselectship.value == 3", 1, 1},
      {"krv.clientselectop.value == 7 && krv.clientselectop.slot == 1", 1, 1},
      {"krv.system.id == 5 && " + to_server, 1, 1},
      {"krv.clientlogin.uid == 43", 0, 0},
      {"krv.versioncheck.version == \"1.0.6.3\"", 2, 99},  // the player's and the stray's
      {"krv.partysize.size == 8 && krv.rpc.name == \"PartySize\"", 1, 99},
      {"krv.updatequeue.position == 1 && krv.updatequeue.match_size == 1", 1, 99},
      {"krv.enterroom.client_id == 1 && krv.enterroom.match_type == 2", 1, 99},
      {"krv.addplayer.ready == 0 && krv.addplayer.ops == -1", 1, 99},
      {"krv.addplayer.ready == 1 && krv.addplayer.ship == 3 && krv.addplayer.weapon == 2", 1,
       99},
      {"krv.selectops.ops == 7", 1, 99},
      {"krv.fullroomtimer.seconds == 30", 1, 99},
      {"krv.beginmatch.zone_host == \"127.0.0.1\" && krv.beginmatch.zone_port == 7001 && "
       "krv.beginmatch.match_type == 2", 1, 99},
      {"krv.beginmatch.zone_port == 7002", 0, 0},
      {"krv.connectreply.peer_num == 5 && krv.connectreply.server_peer_num == 1", 1, 99},
      {"krv.ping.echo && krv.system.id == 100", 1, 1},
      {"krv.pong.echo", 1, 99},
      {"krv.ack.channel == 17 && " + to_server, 1, 99},
      // Only the stray datagram does not make sense.
      {"_ws.expert.group == \"Malformed\"", 1, 1},
  };
  for (const auto& c : cases) {
    const int n = Count(c.filter);
    EXPECT_TRUE(n >= c.at_least && n <= c.at_most)
        << c.filter << ": " << n << " frames\n" << Tshark(pcap_, {}).out;
  }
}

// `krvcap --layouts` and the dissector's registered fields are one
// vocabulary: every argument of every layout is a field krv.<rpc>.<name> of
// the matching type, and the dissector has no RPC field krvcap lacks.
TEST_F(Dissector, EveryArgumentOfEveryLayoutIsATypedField) {
  const RunResult layouts = RunProgram(KRVCAP_BINARY, {"--layouts"});
  ASSERT_EQ(layouts.status, 0) << layouts.err;
  const std::map<std::string, std::string> types = {
      {"byte", "FT_UINT8"}, {"bool", "FT_BOOLEAN"}, {"int32", "FT_INT32"},
      {"int64", "FT_INT64"}, {"float", "FT_FLOAT"}, {"string", "FT_STRING"},
      {"3 bytes", "FT_BYTES"}, {"4 bytes", "FT_BYTES"}, {"8 bytes", "FT_BYTES"},
      {"list", "FT_INT32"}};
  std::map<std::string, std::string> expected;  // abbreviation -> type
  std::set<std::string> rpc_prefixes;
  for (const std::string& line : Lines(layouts.out)) {
    const std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    std::string rpc = line.substr(line.rfind(' ', colon) + 1, colon - line.rfind(' ', colon) - 1);
    std::transform(rpc.begin(), rpc.end(), rpc.begin(), ::tolower);
    rpc_prefixes.insert("krv." + rpc + ".");
    std::istringstream args(line.substr(colon + 1));
    for (std::string arg; std::getline(args, arg, ',');) {
      arg.erase(0, arg.find_first_not_of(' '));
      const std::size_t space = arg.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      const auto type = types.find(arg.substr(space + 1));
      ASSERT_NE(type, types.end()) << line;
      expected["krv." + rpc + "." + arg.substr(0, space)] = type->second;
    }
  }
  EXPECT_EQ(expected.at("krv.beginmatch.zone_host"), "FT_STRING");
  EXPECT_EQ(expected.at("krv.clientlogin.uid"), "FT_INT64");

  const RunResult fields = RunProgram(tshark_, {"-G", "fields", "-X", "lua_script:" + kDissector},
                                      "", seconds(60));
  ASSERT_EQ(fields.status, 0) << fields.err;
  std::map<std::string, std::string> registered;
  for (const std::string& line : Lines(fields.out)) {
    std::vector<std::string> columns;
    std::istringstream in(line);
    for (std::string column; std::getline(in, column, '\t');) columns.push_back(column);
    if (columns.size() < 5 || columns[0] != "F" || columns[4] != "krv") continue;
    for (const std::string& prefix : rpc_prefixes) {
      if (columns[2].rfind(prefix, 0) == 0) registered[columns[2]] = columns[3];
    }
  }
  EXPECT_EQ(registered, expected);
}

// The server's recording holds what a live capture of the loopback holds:
// the same datagrams with the same addresses, ports, lengths and decoding.
TEST_F(Dissector, TheServersRecordingMatchesALiveOne) {
  if (!live_refused_.empty()) {
    GTEST_SKIP() << "capturing on loopback is not permitted here: " << live_refused_;
  }
  const auto datagrams = [](const std::string& file) {
    const RunResult r = Tshark(file, {"-T", "fields", "-E", "separator=|", "-e", "ip.src", "-e",
                                      "udp.srcport", "-e", "ip.dst", "-e", "udp.dstport", "-e",
                                      "ip.len", "-e", "udp.length", "-e", "_ws.col.Info"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::string> server = datagrams(pcap_);
  const std::vector<std::string> live = datagrams(live_);
  // Frames, that is datagrams: the server packs its messages to a peer.
  EXPECT_GT(server.size(), 20u);
  EXPECT_EQ(server, live);
}

}  // namespace
}  // namespace krv::test
