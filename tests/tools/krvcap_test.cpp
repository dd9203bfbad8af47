// The capture reader through its binary: a capture the real server wrote
// while a client played a match start, every RPC layout against the
// builders the server itself uses, messages that do not make sense, and
// capture files broken in every way a record can break.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "lobby/rpc_args.h"
#include "main/capture.h"
#include "protocol/protocol.h"
#include "support/process.h"
#include "support/test_client.h"
#include "match_start.h"

namespace krv::test {
namespace {

std::string Record(const Bytes& datagram) {
  return FormatCaptureRecord(datagram.data(), datagram.size());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// krvcap's output for this capture text, line by line.
std::vector<std::string> ReadCapture(const std::string& capture, int* status = nullptr) {
  TempDir dir;
  WriteFile(dir.File("cap.hex"), capture);
  const RunResult r = RunProgram(KRVCAP_BINARY, {dir.File("cap.hex")});
  if (status != nullptr) *status = r.status;
  EXPECT_EQ(r.err, "");
  return Lines(r.out);
}

// The text krvcap gives for the one message of a one-message datagram.
std::string Describe(const Bytes& datagram) {
  const std::vector<std::string> lines = ReadCapture(Record(datagram));
  // title, "#1 ...", the message, the summary
  if (lines.size() != 4) return "<" + std::to_string(lines.size()) + " lines>";
  return lines[2];
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Krvcap, ReadsTheCaptureOfAMatchStartByTheRealServer) {
  TempDir dir;
  const std::string capture = dir.File("lobby.hex");
  const std::uint16_t port = FreePort();
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port), "--capture", capture,
                            "--match-size", "1", "--selection-timeout", "30", "--launch-delay",
                            "0", "--zone-port", "7001"}))
      << server.Log();
  ASSERT_TRUE(PlayMatchStart(port, server));
  ASSERT_EQ(server.Stop(SIGTERM), 0);

  const std::string text = ReadFile(capture);
  int records = 0;
  for (std::size_t at = text.find("### pkt"); at != std::string::npos;
       at = text.find("### pkt", at + 1)) {
    ++records;
  }
  int status = -1;
  const std::vector<std::string> lines = ReadCapture(text, &status);
  EXPECT_EQ(status, 0);
  ASSERT_GE(lines.size(), 3u);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  // Every record was read and nothing was out of place.
  EXPECT_EQ(lines.back().rfind(std::to_string(records) + " datagrams, ", 0), 0u) << out;
  EXPECT_TRUE(lines.back().ends_with(" messages, 0 problems")) << out;
  EXPECT_EQ(lines[1], "#1 line 2 len=46") << out;
  for (const std::string& expected : {
           std::string("  system ch=0 seq=0 len=42: Connect protocol=\"uLinkP2P 1.6\" "
                       "identity=000102030405060708090a0b0c0d0e0f peerNum=5 "
                       "reserved=[00 00 00 00 00 00 00 00]"),
           std::string("  system ch=0 seq=0 len=1: ConnectionEstablished"),
           // The client's first reliable RPC carries its peer number.
           std::string("  reliable ch=17 seq=5 len=44: RPC ClientLogin uid=42 ticket=\"ticket\" "
                       "i64=0 i32a=0 i32b=0"),
           std::string("  reliable ch=17 seq=6 len=9: RPC JPR matchType=2"),
           std::string("  ack ch=0 seq=0 len=3: entries=ch17:1"),
           std::string("  reliable ch=17 seq=10 len=24: RPC ClientSelectOp value=7 slot=1"),
           std::string("  reliable ch=17 seq=11 len=13: RPC ClientReady"),
           std::string("  system ch=0 seq=0 len=1: Disconnect"),
       }) {
    EXPECT_NE(out.find(expected + "\n"), std::string::npos) << expected << "\n" << out;
  }
  EXPECT_NE(out.find(": RPC ClientSelectShip value=3\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": Ping echo=["), std::string::npos) << out;
}

// Each layout against the builder the server sends it with: names the
// server sends are decoded with their own layout even when a client sent
// them (the lobby ignores them then), and the client's own RPCs as the
// lobby reads them.
TEST(Krvcap, DecodesEveryRpcLayout) {
  BotInfo bot;
  bot.bot_id = 1000;
  bot.team = 1;
  bot.name = "Bot 1";
  bot.ship = 3;
  bot.weapon = 4;
  bot.avatar = 5;
  RoomClient seat;
  seat.client_id = 7;
  seat.ready = true;
  seat.ship = 2;
  seat.ops = {11, 12};
  const char kServer[] = " (a server RPC; unhandled from a client)";
  const struct {
    std::string name;
    Bytes args;
    std::string text;
  } cases[] = {
      {"VersionCheck", Concat({{7}, {'1', '.', '0', '.', '6', '.', '3'}}),
       std::string(kServer) + " version=\"1.0.6.3\""},
      {"PartySize", MakeInt32Args(8), std::string(kServer) + " size=8"},
      {"MinSoloLvl", MakeInt32Args(1), std::string(kServer) + " level=1"},
      {"MaintStatusUpdt", {0}, std::string(kServer) + " status=\"\""},
      {"AddToQueue", MakeInt32Args(2), std::string(kServer) + " matchType=2"},
      {"UpdateQueue", MakeUpdateQueueArgs(4, 10, 2, 1.5f),
       std::string(kServer) + " one=1 zero1=0 zero2=0 participants=4 participants2=4 "
                              "matchSize=10 one2=1 position=2 queuedSeconds=1.5"},
      {"ExistingMatch", {}, kServer},
      {"EnterRoom", MakeEnterRoomArgs(7, 2, 3),
       std::string(kServer) + " clientId=7 pad=[00 00 00] matchType=2 roomKind=3"},
      {"AddPlayer", MakeBotAddPlayerArgs(bot),
       std::string(kServer) + " clientId=1000 name=\"Bot 1\" ready=1 ship=3 skin=0 weapon=4 "
                              "weaponSkin=0 avatar=5 avatarSkin=0 ops=[-1,-1] boosts=[-1,-1] "
                              "team=1 pad1=[00 00 00 00] pad2=[00 00 00 00] one=1"},
      {"AddPlayer", MakeAddPlayerArgs(seat, std::nullopt),
       std::string(kServer) + " clientId=7 name=\"player\" ready=1 ship=2 skin=-1 weapon=-1 "
                              "weaponSkin=-1 avatar=-1 avatarSkin=-1 ops=[11,12] "
                              "boosts=[-1,-1] team=0 pad1=[00 00 00 00] pad2=[00 00 00 00] "
                              "one=1"},
      {"RemovePlayer", MakeInt32Args(9), std::string(kServer) + " clientId=9"},
      {"ATPR", MakeATPRArgs(7, 3, 4, 5, 2, true),
       std::string(kServer) + " clientId=7 flag=1 ship=3 weapon=4 avatar=5 matchType=2"},
      {"FullRoomTimer", MakeTimerArgs(10), std::string(kServer) + " flag=1 seconds=10"},
      {"ImminentTimer", MakeTimerArgs(0.5f), std::string(kServer) + " flag=1 seconds=0.5"},
      {"SelectShip", MakeSelectionArgs(7, 3),
       std::string(kServer) + " clientId=7 value=3 pad=[00 00 00 00]"},
      {"SelectWSkin", Concat({MakeInt32Args(7), MakeInt32Args(-2)}),
       std::string(kServer) + " clientId=7 value=-2"},
      {"SelectOps", MakeSelectionArrayArgs(7, {4, -1}),
       std::string(kServer) + " clientId=7 values=[4,-1]"},
      {"Ready", MakeReadyArgs(7, false), std::string(kServer) + " clientId=7 ready=0"},
      {"ReadyFail", {}, kServer},
      {"BeginMatch", MakeBeginMatchArgs("Zone-MOBA", "play.example.net", 6112, 2),
       std::string(kServer) + " zone=\"Zone-MOBA\" host=\"play.example.net\" port=6112 "
                              "matchType=2"},
      {"BeginOfflineBotMatch", {}, kServer},
      {"LocalPlayer", MakeInt32Args(7), std::string(kServer) + " clientId=7"},
      {"RejoinFail", {}, kServer},
      // Names both sides use are read as the client sends them.
      {"PlayerStatus", Concat({MakePlayerStatusArgs(42, false, false, "", "")}),
       " uid=42 extra=[00 00 00 00]"},
      {"DebugEndMatch", {}, ""},
      {"PlayerStatusByPlatformID", Concat({{3, 'a', 'b', 'c'}, MakeInt32Args(0)}),
       " platformId=\"abc\" i32=0"},
      {"ClientRejoin", {1}, " accept=1"},
      {"ClientSelectBoost", Concat({MakeInt32Args(5), MakeInt32Args(0)}), " value=5 slot=0"},
      {"ClientSelectTech", {2, 'q', '"'}, " tech=\"q\\\"\""},
      {"FavoriteOptionsChanged", Concat({MakeInt32Args(1), MakeInt32Args(2)}),
       " weapon=1 dragon=2"},
      {"MapPreferencesChanged", {2, 0x00, 0xff}, " preferences=\"\\x00\\xff\""},
      {"ClientLeaveQueue", {}, ""},
      {"LPR", {9}, " extra=[09]"},
      // Cut short, and unknown names with their bytes.
      {"ClientLogin", Concat({MakeInt32Args(1)}), " uid=<cut short: int64 missing>"},
      {"ClientSelectOp", MakeInt32Args(5), " value=5 slot=<cut short: int32 missing>"},
      {"MapPreferencesChanged", {5, 'a'}, " preferences=<cut short: string missing>"},
      {"SelectOps", {7, 0, 0, 0, 2, 1, 0, 0, 0},
       std::string(kServer) + " clientId=7 values=<cut short: list missing>"},
      {"NoSuchRpc", {1, 2, 3}, " (unknown) raw=[01 02 03]"},
      {"Nameless", {}, " (unknown)"},
  };
  for (const auto& c : cases) {
    const Bytes payload = MakeRpc(c.name, c.args);
    char head[64];
    std::snprintf(head, sizeof head, "  reliable ch=17 seq=3 len=%zu: RPC ", payload.size());
    EXPECT_EQ(Describe(MakeDataMsg(kMsgData, 17, 3, payload)), head + c.name + c.text)
        << c.name;
  }
}

TEST(Krvcap, SaysWhereADatagramStopsMakingSense) {
  const std::array<std::uint8_t, 16> id{};
  Bytes short_connect = MakeSystemMsg(kSysConnect, {12, 'u', 'L', 'i', 'n', 'k'});
  Bytes reply_body(64, 0);
  reply_body[16] = 1;
  reply_body[36] = 9;
  Bytes disconnect_body;
  AppendString(disconnect_body, "Server restarted");
  const struct {
    Bytes datagram;
    std::string text;
  } cases[] = {
      {MakeSystemMsg(kSysConnect, MakeConnectBody(3, id, "uLinkP2P 1.5")),
       "  system ch=0 seq=0 len=42: Connect protocol=\"uLinkP2P 1.5\" "
       "identity=00000000000000000000000000000000 peerNum=3 reserved=[00 00 00 00 00 00 00 00] "
       "<not \"uLinkP2P 1.6\": the server answers \"bad Connect\">"},
      {MakeSystemMsg(kSysConnect, MakeConnectBody(3, id, "uLinkP2P 1.6", 27)),
       "  system ch=0 seq=0 len=41: Connect protocol=\"uLinkP2P 1.6\" <cut short: the server "
       "answers \"bad Connect\">"},
      {short_connect,
       "  system ch=0 seq=0 len=7: Connect <cut short in the protocol text>"},
      {MakeSystemMsg(kSysConnectReply, reply_body),
       "  system ch=0 seq=0 len=65: ConnectReply serverIdentity=00000000000000000000000000000000 "
       "serverPeerNum=1 identity=00000000000000000000000000000000 peerNum=9 "
       "times=0.000000,0.000000,0.000000"},
      {MakeSystemMsg(kSysDisconnect, disconnect_body),
       "  system ch=0 seq=0 len=18: Disconnect reason=\"Server restarted\""},
      {MakeSystemMsg(kSysPing, {1, 2, 3}),
       "  system ch=0 seq=0 len=4: Ping <cut short: 8 bytes expected> extra=[01 02 03]"},
      {MakeSystemMsg(kSysPong, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "  system ch=0 seq=0 len=10: Pong echo=[01 02 03 04 05 06 07 08] extra=[09]"},
      {MakeSystemMsg(42, {7}),
       "  system ch=0 seq=0 len=2: id=42 (not a system message the server knows) extra=[07]"},
      {{0x07, 0x00, 0x00, 0x00}, "  system ch=0 seq=0 len=0: empty (ignored)"},
      {MakeDataMsg(kMsgAck, 0, 4, {17, 1, 0, 17, 2}),
       "  ack ch=0 seq=4 len=5: <5 bytes, not whole 3-byte entries: the server ignores it> "
       "raw=[11 01 00 11 02]"},
      {MakeDataMsg(kMsgAck, 0, 4, {17, 1, 0, 20, 0, 1}),
       "  ack ch=0 seq=4 len=6: entries=ch17:1,ch20:256"},
      {MakeDataMsg(5, 2, 9, {0xab}),
       "  type=5 ch=2 seq=9 len=1: (a type the server logs and ignores) raw=[ab]"},
      {MakeDataMsg(kMsgData, 3, 0, {0x00, 0x05, 'A', 'B'}),
       "  data ch=3 seq=0 len=4: RPC <malformed name> raw=[00 05 41 42]"},
      {MakeDataMsg(kMsgData, 17, 1, {}), "  reliable ch=17 seq=1 len=0: empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.datagram), c.text);

  // A whole message, padding, then one that declares more than it carries.
  const Bytes ping = MakeSystemMsg(kSysPing, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<std::string> lines =
      ReadCapture(Record(Concat({ping, {0, 0}, {0x89, 0x01, 0x00, 0x0a, 0x01}})));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "  system ch=0 seq=0 len=9: Ping echo=[01 02 03 04 05 06 07 08]");
  EXPECT_EQ(lines[3],
            "  <stops making sense at byte 15: the declared length runs past the end; the server "
            "ignores the 5 bytes from there> raw=[89 01 00 0a 01]");
  EXPECT_EQ(ReadCapture(Record({0x07, 0x00}))[2],
            "  <stops making sense at byte 0: a header needs 3 bytes; the server ignores the 2 "
            "bytes from there> raw=[07 00]");
}

// Broken records between good ones: every problem is named with its line,
// and every good record around it is still read.
TEST(Krvcap, GoesOnPastRecordsThatStopMakingSense) {
  const std::string good = Record(MakeSystemMsg(kSysEstablished, {}));  // 3 lines + blank
  const std::string two_lines = Record(Bytes(20, 0x41));                // 4 lines + blank
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from << " in\n" << text;
      return text;
    }
    return text.replace(at, from.size(), to);
  };
  const struct {
    std::string broken;  // placed between two good records
    std::string problem;
  } cases[] = {
      {"stray words\nmore of them\n", "line 5: text outside any record, skipped"},
      {"\n### pkt n=abc\n== cap  len=3\n",
       "line 6: record of line 6 stops making sense: the datagram size is not a number"},
      {"\n### pkt n=70000\n",
       "line 6: record of line 6 stops making sense: a datagram of 70000 bytes cannot have been "
       "captured"},
      {replace(two_lines, "len=20", "len=21"),
       "line 7: record of line 6 stops making sense: len=21 disagrees with n=20"},
      {replace(two_lines, "== cap", "== cop"),
       "line 7: record of line 6 stops making sense: \"== cap  len=\" expected"},
      {replace(two_lines, "  0010:", "  0020:"),
       "line 9: record of line 6 stops making sense: offset 0020 where 16 (decimal) was due"},
      {replace(two_lines, "41  |AAAAAAAAAAAAAAAA|", "4g  |AAAAAAAAAAAAAAAA|"),
       "line 8: record of line 6 stops making sense: hex column 15 is \"4g \""},
      {replace(two_lines, "|AAAA|", "|AAAB|"),
       "line 9: record of line 6 stops making sense: the printable column disagrees with hex "
       "column 3"},
      {replace(two_lines, "41 41 41 41             ", "41 41 41 41 42          "),
       "line 9: record of line 6 stops making sense: hex column 4 holds a byte past the "
       "record's length"},
      // A record cut off where the next one starts.
      {two_lines.substr(0, two_lines.rfind("  0010:")),
       "line 9: record of line 6 stops making sense: a dump line starts with two spaces"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = ReadCapture(good + c.broken + good);
    std::string joined;
    for (const std::string& l : lines) joined += l + "\n";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.problem), 1) << joined;
    EXPECT_EQ(lines.back(), "2 datagrams, 2 messages, 1 problems") << joined;
  }
  // The file ends inside a record.
  const std::vector<std::string> cut = ReadCapture(good + two_lines.substr(0, two_lines.find("  0000:")));
  EXPECT_EQ(cut[cut.size() - 2],
            "line 8: record of line 6 stops making sense: the file ends after 0 of 20 bytes");
  int status = 0;
  EXPECT_EQ(ReadCapture("", &status).back(), "0 datagrams, 0 messages, 0 problems");
  EXPECT_EQ(status, 0);
  const RunResult missing = RunProgram(KRVCAP_BINARY, {"/nonexistent/cap.hex"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "krvcap: /nonexistent/cap.hex: No such file or directory\n");
  EXPECT_EQ(RunProgram(KRVCAP_BINARY, {}).status, 2);
}

}  // namespace
}  // namespace krv::test
