// The capture reader through its binary: a capture the real server wrote
// while a client played a match start, every RPC layout against the
// builders the server itself uses, messages that do not make sense, and
// capture files broken in every way a record can break.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <time.h>

#include <csignal>
#include <functional>
#include <regex>
#include <sstream>

#include "lobby/rpc_args.h"
#include "main/capture.h"
#include "main/pcap.h"
#include "protocol/protocol.h"
#include "support/process.h"
#include "support/test_client.h"
#include "match_start.h"

namespace krv::test {
namespace {

std::string Record(const Bytes& datagram) {
  return FormatCaptureRecord(datagram.data(), datagram.size());
}

// A final newline adds no empty element, so for normal krvcap output back() is the summary line.
// Empty text gives an empty vector, which is why callers check the size before they index.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// krvcap's output for this capture text, line by line.
std::vector<std::string> ReadCapture(const std::string& capture, int* status = nullptr) {
  // The file is called cap.hex even when a test passes pcap bytes, so krvcap has to tell the two
  // formats apart by content and not by name.
  TempDir dir;
  WriteFile(dir.File("cap.hex"), capture);
  const RunResult r = RunProgram(KRVCAP_BINARY, {dir.File("cap.hex")});
  if (status != nullptr) *status = r.status;
  // Anything on stderr fails the calling test. Tests that expect an error message therefore run
  // krvcap through RunProgram themselves.
  EXPECT_EQ(r.err, "");
  return Lines(r.out);
}

// The text krvcap gives for the one message of a one-message datagram.
std::string Describe(const Bytes& datagram) {
  // A datagram that yields more or fewer than one message line comes back as "<N lines>". The
  // caller's comparison then fails and shows the count, instead of indexing a line that may not
  // exist.
  const std::vector<std::string> lines = ReadCapture(Record(datagram));
  // title, "#1 ...", the message, the summary
  if (lines.size() != 4) return "<" + std::to_string(lines.size()) + " lines>";
  return lines[2];
}

// Joins the parts in order with nothing between them. An inner {7} is a single byte of value 7,
// not seven bytes, so length prefixes can be written out by hand.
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
  // A match size of 1 lets the single test client fill the match alone, and a launch delay of 0
  // adds no wait before the launch.
  ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port), "--capture", capture,
                            "--match-size", "1", "--selection-timeout", "30", "--launch-delay",
                            "0", "--zone-port", "7001"}))
      << server.Log();
  ASSERT_TRUE(PlayMatchStart(port, server));
  // The server has to exit before the capture is read, since only then is it certain that nothing
  // more will be written to the file.
  ASSERT_EQ(server.Stop(SIGTERM), 0);

  const std::string text = ReadFile(capture);
  // Counts the record headers straight from the text, so the datagram total in krvcap's summary is
  // checked against a number that krvcap did not produce.
  int records = 0;
  for (std::size_t at = text.find("### pkt"); at != std::string::npos;
       at = text.find("### pkt", at + 1)) {
    ++records;
  }
  // Starts at -1 so that the check for 0 can pass only if ReadCapture really stored the exit
  // status.
  int status = -1;
  const std::vector<std::string> lines = ReadCapture(text, &status);
  EXPECT_EQ(status, 0);
  // Guards lines[1] and back() below: a title, at least one datagram line and the summary must be
  // there.
  ASSERT_GE(lines.size(), 3u);
  std::string out;
  // Puts the newline back after each line, so a search for expected text plus "\n" also proves
  // that nothing follows it on that line.
  for (const std::string& l : lines) out += l + "\n";
  // Every record was read and nothing was out of place.
  EXPECT_EQ(lines.back().rfind(std::to_string(records) + " datagrams, ", 0), 0u) << out;
  EXPECT_TRUE(lines.back().ends_with(" messages, 0 problems")) << out;
  // 46 bytes are a 4-byte message header and a 42-byte body: 1 for the message id, 1 + 12 for the
  // length-prefixed protocol text, 16 for the identity, 4 for the peer number and 8 reserved.
  EXPECT_EQ(lines[1], "#1 line 2 len=46") << out;
  for (const std::string& expected : {
           std::string("  system ch=0 seq=0 len=42: Connect protocol=\"uLinkP2P 1.6\" "
                       "identity=000102030405060708090a0b0c0d0e0f peer_num=5 "
                       "reserved=[00 00 00 00 00 00 00 00]"),
           std::string("  system ch=0 seq=0 len=1: ConnectionEstablished"),
           // The client's first reliable RPC carries its peer number.
           std::string("  data ch=17 seq=5 len=44: RPC ClientLogin uid=42 text=\"ticket\" "
                       "reserved1=0 reserved2=0 reserved3=0"),
           std::string("  data ch=17 seq=6 len=9: RPC JPR match_type=2"),
           std::string("  ack ch=0 seq=0 len=3: entries=ch17:1"),
           std::string("  data ch=17 seq=10 len=24: RPC ClientSelectOp value=7 slot=1"),
           std::string("  data ch=17 seq=11 len=13: RPC ClientReady"),
           std::string("  system ch=0 seq=0 len=1: Disconnect"),
       }) {
    EXPECT_NE(out.find(expected + "\n"), std::string::npos) << expected << "\n" << out;
  }
  // Channel, sequence number and length are left open here; only the RPC and its argument are
  // pinned.
  EXPECT_NE(out.find(": RPC ClientSelectShip value=3\n"), std::string::npos) << out;
  // Only the start of the echo is matched, so the echoed bytes themselves may be anything.
  EXPECT_NE(out.find(": Ping echo=["), std::string::npos) << out;
}

// Uses the same fixed-width, zero-padded form as krvcap's pcap times without their fraction.
// Comparing two such strings as text therefore orders them by time.
std::string UtcNow() {
  const time_t now = ::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// The message lines of krvcap's output (those that start with two spaces)
// under the datagram lines that `keep` accepts.
std::vector<std::string> MessagesUnder(const std::vector<std::string>& lines,
                                       const std::function<bool(const std::string&)>& keep) {
  // A line starting with "#" decides for all message lines up to the next such line. Nothing is
  // kept before the first one, and the title and summary are never kept because they do not start
  // with two spaces.
  std::vector<std::string> out;
  bool keeping = false;
  for (const std::string& line : lines) {
    if (line.rfind("#", 0) == 0) keeping = keep(line);
    if (keeping && line.rfind("  ", 0) == 0) out.push_back(line);
  }
  return out;
}

// The server writes both recordings of one match start: the pcap holds
// both directions with time and peer, decoded each with its own layouts,
// and what it received is exactly what the --capture file holds.
TEST(Krvcap, ReadsThePcapOfAMatchStartBesideTheCaptureFile) {
  TempDir dir;
  const std::string capture = dir.File("lobby.hex");
  const std::string pcap = dir.File("lobby.pcap");
  const std::uint16_t port = FreePort();
  const std::string before = UtcNow();
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port), "--capture", capture,
                            "--pcap", pcap, "--match-size", "1", "--selection-timeout", "30",
                            "--launch-delay", "0", "--zone-port", "7001"}))
      << server.Log();
  ASSERT_TRUE(PlayMatchStart(port, server));
  ASSERT_EQ(server.Stop(SIGTERM), 0);
  const std::string after = UtcNow();

  const RunResult r = RunProgram(KRVCAP_BINARY, {pcap});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0],
            "krvcap: " + pcap + ": pcap, server 127.0.0.1:" + std::to_string(port) +
                "; times in UTC");
  const std::regex head(R"(#(\d+) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{6} (from|to) )"
                        R"(127\.0\.0\.1:(\d+) len=(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, head)) << lines[1];
  EXPECT_EQ(m[1], "1");
  EXPECT_EQ(m[3], "from");
  EXPECT_EQ(m[5], "46");
  const std::string client = m[4];
  int datagrams = 0;
  for (const std::string& line : lines) {
    if (line.rfind("#", 0) != 0) continue;
    ++datagrams;
    ASSERT_TRUE(std::regex_match(line, m, head)) << line;
    EXPECT_EQ(m[1], std::to_string(datagrams));
    EXPECT_EQ(m[4], client) << line;
    EXPECT_GE(m[2].str(), before);
    EXPECT_LE(m[2].str(), after);
  }
  EXPECT_EQ(lines.back().rfind(std::to_string(datagrams) + " datagrams, ", 0), 0u) << r.out;
  EXPECT_TRUE(lines.back().ends_with(" messages, 0 problems")) << r.out;
  EXPECT_TRUE(lines[2].starts_with("  system ch=0 seq=0 len=42: Connect ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("#2 ")) << lines[3];
  EXPECT_TRUE(lines[3].find(" to 127.0.0.1:" + client + " len=69") != std::string::npos);
  EXPECT_TRUE(lines[4].starts_with("  system ch=0 seq=0 len=65: ConnectReply ")) << lines[4];
  for (const std::string& expected : {
           std::string("  data ch=17 seq=1 len=22: RPC VersionCheck version=\"1.0.6.3\""),
           std::string("  data ch=17 seq=5 len=44: RPC ClientLogin uid=42 text=\"ticket\" "
                       "reserved1=0 reserved2=0 reserved3=0"),
           std::string(" RPC SelectOps client_id=1 ops=[-1,7]"),
           std::string(" RPC BeginMatch zone_name=\"Zone-MOBA\" zone_host=\"127.0.0.1\" "
                       "zone_port=7001 match_type=2"),
       }) {
    EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << expected << "\n" << r.out;
  }
  // The server packs what a turn owes the client: the login's
  // acknowledgement and its three replies leave in one datagram, every
  // message shown under it.
  std::size_t login_reply = 0;
  for (std::size_t i = 1; i + 3 < lines.size(); ++i) {
    if (lines[i].find("RPC PartySize size=8") == std::string::npos) continue;
    login_reply = i;
    EXPECT_TRUE(lines[i - 1].starts_with("  ack ")) << lines[i - 1];
    EXPECT_TRUE(lines[i - 2].find(" to 127.0.0.1:") != std::string::npos) << lines[i - 2];
    EXPECT_NE(lines[i + 1].find("RPC MinSoloLvl"), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[i + 2].find("RPC MaintStatusUpdt"), std::string::npos) << lines[i + 2];
    break;
  }
  EXPECT_NE(login_reply, 0u) << r.out;
  // Each direction is read with its own layouts.
  EXPECT_EQ(r.out.find("(a server RPC"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("(a client RPC"), std::string::npos) << r.out;

  const std::vector<std::string> received = MessagesUnder(
      lines, [](const std::string& line) { return line.find(" from ") != std::string::npos; });
  const std::vector<std::string> captured =
      MessagesUnder(ReadCapture(ReadFile(capture)), [](const std::string&) { return true; });
  EXPECT_GT(received.size(), 10u);
  EXPECT_EQ(received, captured);
}

// Classic pcap files in every byte order, precision and link type the
// reader knows, each holding one ping from 10.0.0.7:51234 to 10.0.0.1:6112.
std::string Le32Text(std::uint32_t v) {
  // Lowest byte first: 1 becomes 01 00 00 00. The braces build the string from four characters, so
  // zero bytes are kept and the length is always 4.
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string Be32Text(std::uint32_t v) {
  // Highest byte first: 1 becomes 00 00 00 01.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Builds the 24-byte file header: magic number, version 2.4, two zero fields, a snapshot length of
// 65535 and the link type.
std::string PcapHeaderText(std::uint32_t link_type, bool big_endian = false,
                           bool nanoseconds = false) {
  // One choice of writer for all the fields, since a pcap file keeps a single byte order
  // throughout. RecordText must be given the same big_endian value as the header before it.
  const auto u32 = big_endian ? Be32Text : Le32Text;
  // The length is passed explicitly because the text starts with or contains zero bytes, at which
  // a plain literal would end.
  const std::string version = big_endian ? std::string("\0\2\0\4", 4) : std::string("\2\0\4\0", 4);
  // The magic number carries two facts: its byte order tells the reader how to read every other
  // number, and its value tells whether fractions are microseconds or nanoseconds.
  return u32(nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4) + version + u32(0) + u32(0) + u32(65535) +
         u32(link_type);
}

// Puts the 16-byte record header before the frame: second 1, the fraction, then the captured and
// the original length. Both lengths are the frame's real size, so a shortened frame shows only
// through the lengths inside the packet.
std::string RecordText(const std::string& frame, std::uint32_t fraction = 500000,
                       bool big_endian = false) {
  const auto u32 = big_endian ? Be32Text : Le32Text;
  const auto n = static_cast<std::uint32_t>(frame.size());
  return u32(1) + u32(fraction) + u32(n) + u32(n) + frame;
}

// Takes address and port in host order: 0x0a000007 is 10.0.0.7.
sockaddr_in Address(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}

// An IPv4 packet holding a UDP datagram, as the server writes it.
std::string Ipv4Packet(const Bytes& datagram, std::uint32_t src = 0x0a000007,
                       std::uint32_t dst = 0x0a000001) {
  // Lets the server's own writer build the IPv4 and UDP headers, so that checksums and lengths
  // need not be worked out here. The ports are fixed: 51234 for the source and 6112 for the
  // destination.
  Bytes record;
  AppendPcapRecord(record, timespec{}, Address(src, 51234), Address(dst, 6112), 1,
                   datagram.data(), datagram.size());
  // Drops the 16-byte pcap record header, and the zero time with it, so the result starts at the
  // IPv4 header and can go behind any link-layer header.
  return std::string(record.begin() + 16, record.end());
}

TEST(Krvcap, ReadsClassicPcapInEveryByteOrderPrecisionAndLinkType) {
  // The id and 8 bytes to echo make a 9-byte message, and the 4-byte header brings the datagram to
  // the 13 bytes expected below.
  const Bytes ping = MakeSystemMsg(kSysPing, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::string ip = Ipv4Packet(ping);
  // Twelve bytes of addresses, then the type 0x0800 for IPv4. The explicit length keeps the
  // trailing zero byte.
  const std::string ether_ip = std::string(12, '\x11') + std::string("\x08\x00", 2);
  // The tag type 0x8100 and VLAN 5 stand before the real type, so the reader must step over four
  // more bytes to find 0x0800.
  const std::string vlan = std::string(12, '\x11') + std::string("\x81\x00\x00\x05\x08\x00", 6);
  // A 16-byte header with the protocol in its last two bytes.
  const std::string sll = std::string(14, '\x00') + std::string("\x08\x00", 2);
  // A 20-byte header with the protocol in its first two bytes, the other way round from the older
  // form.
  const std::string sll2 = std::string("\x08\x00", 2) + std::string(18, '\x00');
  const struct {
    const char* what;
    std::string file;
    std::string time;
  } cases[] = {
      {"the server's own", [] {
         const Bytes h = PcapFileHeader();
         return std::string(h.begin(), h.end());
       }() + RecordText(ip), "1970-01-01 00:00:01.500000"},
      {"big-endian, nanoseconds, IPV4",
       PcapHeaderText(228, true, true) + RecordText(ip, 500000000, true),
       "1970-01-01 00:00:01.500000000"},
      {"Ethernet", PcapHeaderText(1) + RecordText(ether_ip + ip), "1970-01-01 00:00:01.500000"},
      {"Ethernet with a VLAN tag", PcapHeaderText(1) + RecordText(vlan + ip),
       "1970-01-01 00:00:01.500000"},
      {"Linux cooked", PcapHeaderText(113) + RecordText(sll + ip), "1970-01-01 00:00:01.500000"},
      {"Linux cooked v2", PcapHeaderText(276) + RecordText(sll2 + ip),
       "1970-01-01 00:00:01.500000"},
      {"BSD loopback", PcapHeaderText(0) + RecordText(Le32Text(2) + ip),
       "1970-01-01 00:00:01.500000"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = ReadCapture(c.file);
    // Title, datagram, message and summary: one ping must give exactly these four lines, whatever
    // surrounds it in the file.
    ASSERT_EQ(lines.size(), 4u) << c.what;
    // Both endpoints appear once in this file, and the destination is the one expected to be taken
    // for the server.
    EXPECT_TRUE(lines[0].ends_with(": pcap, server 10.0.0.1:6112; times in UTC")) << c.what;
    // 500000 microseconds and 500000000 nanoseconds are the same half second, but the time is
    // shown with as many digits as the file's precision has, six or nine.
    EXPECT_EQ(lines[1], "#1 " + c.time + " from 10.0.0.7:51234 len=13") << c.what;
    EXPECT_EQ(lines[2], "  system ch=0 seq=0 len=9: Ping echo=[01 02 03 04 05 06 07 08]")
        << c.what;
    EXPECT_EQ(lines[3], "1 datagrams, 1 messages, 0 problems") << c.what;
  }
}

// Records that hold no whole UDP datagram over IPv4 are named and skipped,
// the good records around them still read; a broken record header ends the
// reading, since nothing after it can be found again.
TEST(Krvcap, NamesWhatAPcapRecordLacksAndGoesOn) {
  const Bytes pong = MakeSystemMsg(kSysPong, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::string ip = Ipv4Packet(pong);
  const std::string good = RecordText(ip);
  // Overwrites bytes in place, so the packet keeps its size and just one header field goes wrong.
  // Offset 0 holds the IP version, 6 the fragment flags, 9 the protocol and 24 the high byte of
  // the UDP length. Setting that last one to 1 turns a length of 21 into 277.
  const auto patched = [&ip](std::size_t at, std::string bytes) {
    std::string packet = ip;
    packet.replace(at, bytes.size(), bytes);
    return packet;
  };
  // Each file has exactly one problem, and `datagrams` counts the good records that must still be
  // read. Where a bad record sits between two good ones it is 2. Where the record claims
  // 4294967295 bytes it is 1, although a good record follows.
  const struct {
    std::string file;
    std::string problem;
    std::size_t datagrams;
  } cases[] = {
      {PcapHeaderText(101) + good + RecordText(patched(9, "\x06")) + good,
       "record 2: not UDP, skipped", 2},
      {PcapHeaderText(101) + good + RecordText(patched(6, "\x20")) + good,
       "record 2: an IPv4 fragment, skipped", 2},
      {PcapHeaderText(101) + good + RecordText(patched(24, "\x01\x00")) + good,
       "record 2: the UDP length does not fit the IPv4 packet, skipped", 2},
      {PcapHeaderText(101) + good + RecordText(ip.substr(0, 30)) + good,
       "record 2: the packet was cut short when it was recorded, skipped", 2},
      {PcapHeaderText(101) + good + RecordText(patched(0, "\x60")) + good,
       "record 2: not IPv4, skipped", 2},
      {PcapHeaderText(101) + good + RecordText(ip.substr(0, 12)) + good,
       "record 2: the IPv4 header is cut short, skipped", 2},
      {PcapHeaderText(1) + RecordText(std::string(12, '\0') + "\x08\x06" + ip),
       "record 1: not IPv4, skipped", 0},
      {PcapHeaderText(147) + good, "record 1: a link type this reader does not know, skipped", 0},
      {PcapHeaderText(101) + good + good.substr(0, good.size() - 1),
       "record 2: the file ends inside the record", 1},
      {PcapHeaderText(101) + good + good.substr(0, 10),
       "record 2: the file ends inside the record's header", 1},
      {PcapHeaderText(101) + good + Le32Text(1) + Le32Text(0) + Le32Text(0xffffffff) +
           Le32Text(0) + good,
       "record 2: the record claims 4294967295 bytes, more than any frame; the rest of the "
       "file cannot be read",
       1},
      {PcapHeaderText(101).substr(0, 10),
       "file header: the file is shorter than a pcap file header", 0},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::vector<std::string> lines = ReadCapture(c.file, &status);
    std::string joined;
    for (const std::string& l : lines) joined += l + "\n";
    // Problems in the content do not make krvcap fail: the exit status stays 0 and the summary
    // carries the count.
    EXPECT_EQ(status, 0);
    // Compares whole lines, so the problem must be worded exactly so and be reported once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.problem), 1) << c.problem << "\n"
                                                                    << joined;
    EXPECT_EQ(lines.back(), std::to_string(c.datagrams) + " datagrams, " +
                                std::to_string(c.datagrams) + " messages, 1 problems")
        << joined;
  }

  // The server is the busiest endpoint (on a tie, the first seen), or the
  // one on --port; traffic between other endpoints is marked.
  TempDir dir;
  WriteFile(dir.File("other.pcap"), PcapHeaderText(101) + good +
                                        RecordText(Ipv4Packet(pong, 0x0a000009, 0x0a000008)));
  std::vector<std::string> lines = Lines(RunProgram(KRVCAP_BINARY, {dir.File("other.pcap")}).out);
  // Title, two pairs of datagram and message, summary: index 3 is the second datagram's line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].ends_with(": pcap, server 10.0.0.1:6112; times in UTC")) << lines[0];
  EXPECT_EQ(lines[3],
            "#2 1970-01-01 00:00:01.500000 10.0.0.9:51234 -> 10.0.0.8:6112 (not the server) "
            "len=13");
  // Both senders use port 51234 on different addresses. Since --port goes by the port alone, both
  // datagrams now count as sent by the server and are shown as "to".
  const RunResult r = RunProgram(KRVCAP_BINARY, {"--port", "51234", dir.File("other.pcap")});
  EXPECT_EQ(r.status, 0);
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_TRUE(lines[0].ends_with(": pcap, server port 51234; times in UTC"));
  EXPECT_EQ(lines[1], "#1 1970-01-01 00:00:01.500000 to 10.0.0.1:6112 len=13");
  EXPECT_EQ(lines[3], "#2 1970-01-01 00:00:01.500000 to 10.0.0.8:6112 len=13");
  // Port 0 is refused as wrong usage, with status 2. Status 1 is for a file that cannot be read,
  // as with the pcapng file below.
  EXPECT_EQ(RunProgram(KRVCAP_BINARY, {"--port", "0", dir.File("other.pcap")}).status, 2);

  // The four bytes are the block type every pcapng file starts with; they are enough to recognize
  // the format, so the rest can be zeros.
  WriteFile(dir.File("lobby.pcapng"), std::string("\x0a\x0d\x0d\x0a", 4) + std::string(24, '\0'));
  const RunResult ng = RunProgram(KRVCAP_BINARY, {dir.File("lobby.pcapng")});
  EXPECT_EQ(ng.status, 1);
  EXPECT_EQ(ng.err, "krvcap: " + dir.File("lobby.pcapng") +
                        ": a pcapng file; krvcap reads classic pcap (editcap -F pcap converts "
                        "it)\n");
}

// Each layout against the builder the server sends it with: names the
// server sends are decoded with their own layout even when a client sent
// them (the lobby ignores them then), and the client's own RPCs as the
// lobby reads them.
TEST(Krvcap, DecodesEveryRpcLayout) {
  // The values differ from field to field, so that two fields read in the wrong order would change
  // the text. Fields the builder has no value for show up as 0 or -1.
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
  // A capture text holds only what clients sent, so krvcap puts this note after the name of an RPC
  // that belongs to the server and still decodes its arguments.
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
      {"AddToQueue", MakeInt32Args(2), std::string(kServer) + " match_type=2"},
      {"UpdateQueue", MakeUpdateQueueArgs(4, 10, 2, 1.5f),
       std::string(kServer) + " reserved1=1 reserved2=0 reserved3=0 participants=4 "
                              "participants_again=4 match_size=10 reserved4=1 position=2 "
                              "queued_seconds=1.5"},
      {"ExistingMatch", {}, kServer},
      {"EnterRoom", MakeEnterRoomArgs(7, 2, 3),
       std::string(kServer) + " client_id=7 padding=[00 00 00] match_type=2 room_kind=3"},
      {"AddPlayer", MakeBotAddPlayerArgs(bot),
       std::string(kServer) + " client_id=1000 name=\"Bot 1\" ready=1 ship=3 skin=0 weapon=4 "
                              "weapon_skin=0 avatar=5 avatar_skin=0 ops=[-1,-1] "
                              "boosts=[-1,-1] team=1 padding=[00 00 00 00 00 00 00 00] "
                              "reserved1=1"},
      {"AddPlayer", MakeAddPlayerArgs(seat, std::nullopt),
       std::string(kServer) + " client_id=7 name=\"player\" ready=1 ship=2 skin=-1 "
                              "weapon=-1 weapon_skin=-1 avatar=-1 avatar_skin=-1 ops=[11,12] "
                              "boosts=[-1,-1] team=0 padding=[00 00 00 00 00 00 00 00] "
                              "reserved1=1"},
      {"RemovePlayer", MakeInt32Args(9), std::string(kServer) + " client_id=9"},
      {"ATPR", MakeATPRArgs(7, 3, 4, 5, 2, true),
       std::string(kServer) + " client_id=7 flag=1 ship=3 weapon=4 avatar=5 match_type=2"},
      {"FullRoomTimer", MakeTimerArgs(10), std::string(kServer) + " reserved1=1 seconds=10"},
      {"ImminentTimer", MakeTimerArgs(0.5f), std::string(kServer) + " reserved1=1 seconds=0.5"},
      {"SelectShip", MakeSelectionArgs(7, 3),
       std::string(kServer) + " client_id=7 value=3 padding=[00 00 00 00]"},
      {"SelectWSkin", Concat({MakeInt32Args(7), MakeInt32Args(-2)}),
       std::string(kServer) + " client_id=7 value=-2"},
      {"SelectOps", MakeSelectionArrayArgs(7, {4, -1}),
       std::string(kServer) + " client_id=7 ops=[4,-1]"},
      {"Ready", MakeReadyArgs(7, false), std::string(kServer) + " client_id=7 ready=0"},
      {"ReadyFail", {}, kServer},
      {"BeginMatch", MakeBeginMatchArgs("Zone-MOBA", "play.example.net", 6112, 2),
       std::string(kServer) + " zone_name=\"Zone-MOBA\" zone_host=\"play.example.net\" "
                              "zone_port=6112 match_type=2"},
      {"BeginOfflineBotMatch", {}, kServer},
      {"LocalPlayer", MakeInt32Args(7), std::string(kServer) + " client_id=7"},
      {"RejoinFail", {}, kServer},
      // Names both sides use are read as the client sends them.
      {"PlayerStatus", Concat({MakePlayerStatusArgs(42, false, false, "", "")}),
       " uid=42 extra=[00 00 00 00]"},
      {"DebugEndMatch", {}, ""},
      {"PlayerStatusByPlatformID", Concat({{3, 'a', 'b', 'c'}, MakeInt32Args(0)}),
       " platform_id=\"abc\" reserved1=0"},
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
       std::string(kServer) + " client_id=7 ops=<cut short: list missing>"},
      {"NoSuchRpc", {1, 2, 3}, " (unknown) raw=[01 02 03]"},
      {"Nameless", {}, " (unknown)"},
  };
  for (const auto& c : cases) {
    const Bytes payload = MakeRpc(c.name, c.args);
    char head[64];
    // The length is taken from the payload because it changes with name and arguments; channel 17
    // and sequence number 3 are the ones given to MakeDataMsg below.
    std::snprintf(head, sizeof head, "  data ch=17 seq=3 len=%zu: RPC ", payload.size());
    EXPECT_EQ(Describe(MakeDataMsg(kMsgData, 17, 3, payload)), head + c.name + c.text)
        << c.name;
  }
}

TEST(Krvcap, SaysWhereADatagramStopsMakingSense) {
  const std::array<std::uint8_t, 16> id{};
  // Declares 12 characters but carries 5, so the message ends inside the protocol text: 1 + 1 + 5
  // = 7 bytes.
  Bytes short_connect = MakeSystemMsg(kSysConnect, {12, 'u', 'L', 'i', 'n', 'k'});
  // The 64 bytes are an identity (16), a peer number (4), another identity (16), another peer
  // number (4) and three 8-byte times. Bytes 16 and 36 are thus the low bytes of the two peer
  // numbers, expected as 1 and 9.
  Bytes reply_body(64, 0);
  reply_body[16] = 1;
  reply_body[36] = 9;
  Bytes disconnect_body;
  AppendString(disconnect_body, "Server restarted");
  // Some sizes sit right at a limit. A Connect needs 28 bytes after the protocol text and one case
  // gives 27. An ack entry is a channel byte and a 16-bit number, low byte first, so 20, 0, 1
  // reads as ch20:256, while five bytes are no whole number of entries.
  const struct {
    Bytes datagram;
    std::string text;
  } cases[] = {
      {MakeSystemMsg(kSysConnect, MakeConnectBody(3, id, "uLinkP2P 1.5")),
       "  system ch=0 seq=0 len=42: Connect protocol=\"uLinkP2P 1.5\" "
       "identity=00000000000000000000000000000000 peer_num=3 reserved=[00 00 00 00 00 00 00 00] "
       "<not \"uLinkP2P 1.6\": the server answers \"bad Connect\">"},
      {MakeSystemMsg(kSysConnect, MakeConnectBody(3, id, "uLinkP2P 1.6", 27)),
       "  system ch=0 seq=0 len=41: Connect protocol=\"uLinkP2P 1.6\" <cut short: the server "
       "answers \"bad Connect\">"},
      {short_connect,
       "  system ch=0 seq=0 len=7: Connect <cut short in the protocol text>"},
      {MakeSystemMsg(kSysConnectReply, reply_body),
       "  system ch=0 seq=0 len=65: ConnectReply server_identity=00000000000000000000000000000000 "
       "server_peer_num=1 identity=00000000000000000000000000000000 peer_num=9 "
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
      {MakeDataMsg(kMsgData, 17, 1, {}), "  data ch=17 seq=1 len=0: empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.datagram), c.text);

  // A whole message, padding, then one that declares more than it carries.
  const Bytes ping = MakeSystemMsg(kSysPing, {1, 2, 3, 4, 5, 6, 7, 8});
  // The ping fills bytes 0 to 12 and the padding bytes 13 and 14, so the broken message starts at
  // byte 15. The padding is skipped without a line of its own.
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
  // Changes the first match only. If the text is not found the test fails, so a change in the
  // record format cannot leave a case with an undamaged record.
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
    // Two datagrams mean that the good records on both sides survived, and one problem means that
    // a single break does not set off further reports.
    EXPECT_EQ(lines.back(), "2 datagrams, 2 messages, 1 problems") << joined;
  }
  // The file ends inside a record.
  const std::vector<std::string> cut = ReadCapture(good + two_lines.substr(0, two_lines.find("  0000:")));
  EXPECT_EQ(cut[cut.size() - 2],
            "line 8: record of line 6 stops making sense: the file ends after 0 of 20 bytes");
  int status = 0;
  // An empty file is a valid capture without records: no problem is reported and the exit status
  // is 0.
  EXPECT_EQ(ReadCapture("", &status).back(), "0 datagrams, 0 messages, 0 problems");
  EXPECT_EQ(status, 0);
  const RunResult missing = RunProgram(KRVCAP_BINARY, {"/nonexistent/cap.hex"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "krvcap: /nonexistent/cap.hex: No such file or directory\n");
  // Without a file name krvcap ends with the usage status 2, unlike the missing file above, which
  // gives 1.
  EXPECT_EQ(RunProgram(KRVCAP_BINARY, {}).status, 2);
}

}  // namespace
}  // namespace krv::test
