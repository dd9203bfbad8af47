// A match start the server recorded once (tests/data/recordings) against
// the RPC layout table of today: the builders still write what the server
// sent then, krvcap and the dissector (built from the table) still read it
// as they did, to the byte, and the committed dissector is the one the
// table gives. A change to a layout in the table shows up here in all
// three at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "lobby/rpc_args.h"
#include "protocol/protocol.h"
#include "protocol/rpc_layouts.h"
#include "support/process.h"

namespace krv::test {
namespace {

using std::chrono::seconds;

const std::string kRecordings = std::string(KRV_TEST_DATA_DIR) + "/recordings";
const std::string kRecording = "match_start.pcap";
constexpr const char* kServerPort = "12471";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line where two texts part, for a message that shows it.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  const std::vector<std::string> a = Lines(expected);
  const std::vector<std::string> b = Lines(actual);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "<none>";
    const std::string y = i < b.size() ? b[i] : "<none>";
    if (x != y) return "line " + std::to_string(i + 1) + "\n  was: " + x + "\n  now: " + y;
  }
  return "";
}

// The bytes of a data message from its length on: what a message carrying
// that RPC holds after its header byte and sequence number.
std::string MessageTail(const std::string& name, const Bytes& args) {
  const Bytes payload = MakeRpc(name, args);
  Bytes tail;
  AppendVarint(tail, payload.size());
  tail.insert(tail.end(), payload.begin(), payload.end());
  return std::string(tail.begin(), tail.end());
}

TEST(Recording, TheBuildersWriteWhatTheServerSentThen) {
  const std::string recording = ReadFile(kRecordings + "/" + kRecording);
  ASSERT_FALSE(recording.empty());
  RoomClient fresh;
  fresh.client_id = 1;
  RoomClient chosen = fresh;
  chosen.ready = true;
  chosen.ship = 3;
  chosen.weapon = 2;
  chosen.avatar = 1;
  chosen.ops = {0, 1};
  const struct {
    std::string name;
    Bytes args;
  } sent[] = {
      {"VersionCheck", EncodeArgs<rpc::to_client::kVersionCheck>("1.0.6.3")},
      {"PartySize", MakeInt32Args(8)},
      {"MinSoloLvl", MakeInt32Args(1)},
      {"MaintStatusUpdt", EncodeArgs<rpc::to_client::kMaintStatusUpdt>("")},
      {"AddToQueue", MakeInt32Args(2)},
      {"UpdateQueue", MakeUpdateQueueArgs(1, 1, 1, 0.0f)},
      {"EnterRoom", MakeEnterRoomArgs(1, 2, 3)},
      {"AddPlayer", MakeAddPlayerArgs(fresh, std::nullopt)},
      {"AddPlayer", MakeAddPlayerArgs(chosen, "player")},
      {"ATPR", MakeATPRArgs(1, -1, -1, -1, 2, true)},
      {"ATPR", MakeATPRArgs(1, 3, 2, 1, 2, false)},
      {"FullRoomTimer", MakeTimerArgs(30)},
      {"ImminentTimer", MakeTimerArgs(0)},
      {"SelectShip", MakeSelectionArgs(1, 3)},
      {"SelectOps", MakeSelectionArrayArgs(1, {-1, 7})},
      {"Ready", MakeReadyArgs(1, true)},
      {"BeginMatch", MakeBeginMatchArgs("Zone-MOBA", "127.0.0.1", 7001, 2)},
  };
  for (const auto& rpc : sent) {
    EXPECT_NE(recording.find(MessageTail(rpc.name, rpc.args)), std::string::npos)
        << rpc.name << ": the builder no longer writes what the recording holds";
  }
}

TEST(Recording, KrvcapReadsItToTheByteAsItDidThen) {
  const RunResult r = RunProgram(KRVCAP_BINARY, {"--port", kServerPort, kRecording}, kRecordings);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = ReadFile(kRecordings + "/match_start.krvcap.txt");
  EXPECT_EQ(r.out, expected) << FirstDifference(expected, r.out);
}

TEST(Recording, TheDissectorReadsItToTheByteAsItDidThen) {
  const std::string tshark = FindOnPath("tshark");
  ASSERT_FALSE(tshark.empty()) << "tshark is missing: run scripts/deps.sh";
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-r", kRecording, "-X", std::string("lua_script:") +
                                    KRV_DISSECTOR, "-o", std::string("krv.udp_port:") +
                                    kServerPort};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(tshark, all, kRecordings, seconds(60));
  };
  const RunResult detail = run({"-O", "krv"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  const std::string expected = ReadFile(kRecordings + "/match_start.tshark.txt");
  EXPECT_EQ(detail.out, expected) << FirstDifference(expected, detail.out);

  // Filters on typed argument fields pick out the frames they did.
  const struct {
    std::string filter;
    std::string frames;
  } cases[] = {
      {"krv.connect.peer_num == 5 && krv.connect.protocol == \"uLinkP2P 1.6\"", "1"},
      {"krv.connectreply.peer_num == 5 && krv.connectreply.server_peer_num == 1", "2"},
      {"krv.clientlogin.uid == 42 && krv.clientlogin.text == \"ticket\"", "6"},
      {"krv.jpr.match_type == 2", "12"},
      {"krv.clientselectop.value == 7 && krv.clientselectop.slot == 1", "31"},
      {"krv.versioncheck.version == \"1.0.6.3\"", "4 49"},
      {"krv.updatequeue.position == 1 && krv.updatequeue.match_size == 1", "15"},
      {"krv.enterroom.client_id == 1 && krv.enterroom.room_kind == 3", "16"},
      {"krv.enterroom.padding", "16"},
      {"krv.addplayer.ready == 1 && krv.addplayer.ship == 3 && krv.addplayer.weapon == 2", "40"},
      {"krv.addplayer.ops == -1", "17"},
      {"krv.addplayer.boosts == -1", "17 40"},
      {"krv.atpr.flag == 1 && krv.atpr.match_type == 2", "18"},
      {"krv.fullroomtimer.seconds == 30", "19"},
      {"krv.selectops.ops == 7", "33"},
      {"krv.ready.ready == 1", "36"},
      {"krv.beginmatch.zone_host == \"127.0.0.1\" && krv.beginmatch.zone_port == 7001", "41"},
      {"krv.ack.channel == 17 && udp.dstport == 12471", "5 11 20 21 42 43 44"},
      {"_ws.expert.group == \"Malformed\"", "48"},
  };
  for (const auto& c : cases) {
    const RunResult r = run({"-Y", c.filter, "-T", "fields", "-e", "frame.number"});
    EXPECT_EQ(r.status, 0) << c.filter << "\n" << r.err;
    std::string frames;
    for (const std::string& line : Lines(r.out)) frames += (frames.empty() ? "" : " ") + line;
    EXPECT_EQ(frames, c.frames) << c.filter;
  }
}

// The committed dissector is the hand-written one with the layouts the
// table gives, so that it works from a checkout as it does installed.
TEST(Recording, TheCommittedDissectorHoldsTheTablesLayouts) {
  const std::string committed = ReadFile(std::string(KRV_SOURCE_DIR) +
                                         "/tools/wireshark/krvserv.lua");
  const std::string built = ReadFile(KRV_DISSECTOR);
  ASSERT_FALSE(built.empty());
  EXPECT_TRUE(committed == built)
      << "tools/wireshark/krvserv.lua is not what the table gives; after a change to "
         "src/protocol/rpc_layouts.h run `cmake --build build --target krv_dissector_update`\n"
      << FirstDifference(committed, built);
}

}  // namespace
}  // namespace krv::test
