// The packet recording through the real binary: every datagram in both
// directions, in order, with real addresses, ports, lengths, a valid IPv4
// header checksum and wall-clock time; the file fresh on every start and
// private; a path it must not write through; and the record layout itself
// against a header worked out by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "main/pcap.h"
#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

struct Packet {
  std::uint32_t seconds = 0;
  std::uint32_t micros = 0;
  std::string src;  // "a.b.c.d:port"
  std::string dst;
  Bytes payload;
};

std::uint32_t Le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

std::uint16_t Be16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

std::string Endpoint(const std::string& s, std::size_t addr_at, std::size_t port_at) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", static_cast<std::uint8_t>(s[addr_at]),
                static_cast<std::uint8_t>(s[addr_at + 1]), static_cast<std::uint8_t>(s[addr_at + 2]),
                static_cast<std::uint8_t>(s[addr_at + 3]), Be16(s, port_at));
  return text;
}

// Reads the file as a pcap reader would, checking every length and the
// IPv4 header checksum of every record on the way.
std::vector<Packet> ReadPcap(const std::string& file) {
  std::vector<Packet> packets;
  EXPECT_GE(file.size(), 24u);
  if (file.size() < 24) return packets;
  EXPECT_EQ(file.substr(0, 24), std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00"
                                            "\x00\x00\x00\x00\x00\x00\x00\x00"
                                            "\xff\xff\x00\x00\x65\x00\x00\x00",
                                            24));
  std::size_t at = 24;
  while (at < file.size()) {
    if (file.size() - at < 16 + 28) {
      ADD_FAILURE() << "a record cut short at byte " << at;
      break;
    }
    Packet p;
    p.seconds = Le32(file, at);
    p.micros = Le32(file, at + 4);
    const std::uint32_t captured = Le32(file, at + 8);
    EXPECT_EQ(Le32(file, at + 12), captured);
    EXPECT_LT(p.micros, 1000000u);
    const std::size_t ip = at + 16;
    if (file.size() - ip < captured) {
      ADD_FAILURE() << "a record runs past the end";
      break;
    }
    const auto* header = reinterpret_cast<const std::uint8_t*>(file.data() + ip);
    EXPECT_EQ(header[0], 0x45);
    EXPECT_EQ(header[9], 17);  // UDP
    EXPECT_EQ(Be16(file, ip + 2), captured);
    EXPECT_EQ(InternetChecksum(header, 20), 0) << "IPv4 header checksum of record "
                                               << packets.size() + 1;
    EXPECT_EQ(Be16(file, ip + 24), captured - 20);  // UDP length
    EXPECT_EQ(Be16(file, ip + 26), 0);              // no UDP checksum
    p.src = Endpoint(file, ip + 12, ip + 20);
    p.dst = Endpoint(file, ip + 16, ip + 22);
    p.payload.assign(file.begin() + static_cast<std::ptrdiff_t>(ip + 28),
                     file.begin() + static_cast<std::ptrdiff_t>(ip + captured));
    packets.push_back(std::move(p));
    at = ip + captured;
  }
  return packets;
}

std::uint8_t SystemId(const Bytes& datagram) {
  return datagram.size() > 4 && datagram[0] == 0x07 ? datagram[4] : 0;
}

TEST(Pcap, RecordsEveryDatagramBothWaysInOrderWithAddressesAndTime) {
  TempDir dir;
  const std::string pcap = dir.File("lobby.pcap");
  WriteFile(pcap, "what the last run left behind, which a fresh recording replaces");
  ::chmod(pcap.c_str(), 0600);
  const std::uint16_t port = FreePort();
  const time_t before = ::time(nullptr);
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port), "--pcap", pcap}))
      << server.Log();
  std::string client_end;
  {
    TestClient client(port);
    client_end = "127.0.0.1:" + std::to_string(client.local_port());
    ASSERT_TRUE(client.Handshake(5)) << server.Log();
    ASSERT_TRUE(client.Ping()) << server.Log();
    client.Disconnect();
    ASSERT_TRUE(server.WaitForLog("[krvserv] Disconnect peerNum=5"));
  }
  ASSERT_EQ(server.Stop(SIGTERM), 0);
  const time_t after = ::time(nullptr);

  const std::string server_end = "127.0.0.1:" + std::to_string(port);
  const std::vector<Packet> all = ReadPcap(ReadFile(pcap));
  // The client acknowledges "VersionCheck" from its receiving thread, so
  // its acknowledgement may come before or after its ping.
  std::vector<Packet> packets;
  int acks = 0;
  for (const Packet& p : all) {
    if (!p.payload.empty() && p.payload[0] == kMsgAck) {
      ++acks;
      EXPECT_EQ(p.dst, server_end);
    } else {
      packets.push_back(p);
    }
  }
  EXPECT_EQ(acks, 1);
  // Connect, its reply, ConnectionEstablished, VersionCheck, ping, pong,
  // Disconnect: as the server saw and sent them.
  ASSERT_EQ(packets.size(), 7u);
  const struct {
    bool to_server;
    std::uint8_t system_id;  // 0: not a system message
  } expected[] = {{true, 1}, {false, 2}, {true, 3}, {false, 0},
                  {true, 100}, {false, 101}, {true, 5}};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    EXPECT_EQ(p.src, expected[i].to_server ? client_end : server_end) << "record " << i + 1;
    EXPECT_EQ(p.dst, expected[i].to_server ? server_end : client_end) << "record " << i + 1;
    EXPECT_EQ(SystemId(p.payload), expected[i].system_id) << "record " << i + 1;
    EXPECT_GE(p.seconds, static_cast<std::uint32_t>(before));
    EXPECT_LE(p.seconds, static_cast<std::uint32_t>(after));
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    const Packet& p = all[i];
    const Packet& q = all[i - 1];
    EXPECT_TRUE(p.seconds > q.seconds || (p.seconds == q.seconds && p.micros >= q.micros));
  }
  EXPECT_EQ(packets[1].payload.size(), 69u);  // the Connect reply, whole
  EXPECT_EQ(packets[3].payload, MakeDataMsg(kMsgData, 17, 1,
                                            MakeRpc("VersionCheck", {7, '1', '.', '0', '.', '6',
                                                                     '.', '3'})));
  struct stat st {};
  ASSERT_EQ(::stat(pcap.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Listening on every address, the server's side of each record is the
// address the kernel answers that peer from.
TEST(Pcap, ListeningOnEveryAddressRecordsTheAddressThePeerIsAnsweredFrom) {
  TempDir dir;
  const std::string pcap = dir.File("any.pcap");
  const std::uint16_t port = FreePort();
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--no-http", "--bind", "0.0.0.0", "--port", std::to_string(port),
                            "--zone-host", "127.0.0.1", "--pcap", pcap}))
      << server.Log();
  {
    TestClient client(port);
    ASSERT_TRUE(client.Connect(5)) << server.Log();
  }
  ASSERT_EQ(server.Stop(SIGTERM), 0);
  const std::vector<Packet> packets = ReadPcap(ReadFile(pcap));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].dst, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(packets[1].src, "127.0.0.1:" + std::to_string(port));
}

// A recording that cannot be opened is reported and the server serves on
// without it; a symbolic link is not written through (the file is
// truncated, so a link planted at the path could otherwise wipe its target).
TEST(Pcap, APathThatCannotBeWrittenIsReportedAndTheServerServesOn) {
  TempDir dir;
  const std::string target = dir.File("precious");
  WriteFile(target, "keep me");
  const std::string link = dir.File("link.pcap");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {link, "[krvserv] open pcap " + link + ": Too many levels of symbolic links\n"},
      {dir.File("missing/dir.pcap"),
       "[krvserv] open pcap " + dir.File("missing/dir.pcap") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = FreePort();
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port), "--pcap", c.path}))
        << server.Log();
    EXPECT_TRUE(server.WaitForLog(c.line)) << server.Log();
    TestClient client(port);
    EXPECT_TRUE(client.Handshake(5)) << server.Log();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
  EXPECT_EQ(ReadFile(target), "keep me");
}

// After a log rotation has moved the file away, a reopen starts a fresh
// recording at the path and the moved file keeps what was written before.
TEST(Pcap, AReopenStartsAFreshRecordingAtThePath) {
  TempDir dir;
  const std::string path = dir.File("lobby.pcap");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(6112);
  sockaddr_in peer = server;
  peer.sin_port = htons(40000);
  const Bytes ping = MakeSystemMsg(kSysPing, {1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes pong = MakeSystemMsg(kSysPong, {1, 2, 3, 4, 5, 6, 7, 8});

  PcapWriter writer;
  ASSERT_TRUE(OpenPcap(writer, path, server));
  RecordReceived(writer, peer, ping.data(), ping.size());
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE(ReopenPcap(writer));
  RecordSent(writer, peer, pong.data(), pong.size());
  ClosePcap(writer);
  EXPECT_FALSE(PcapRecording(writer));

  const std::vector<Packet> before = ReadPcap(ReadFile(path + ".1"));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].payload, ping);
  EXPECT_EQ(before[0].src, "127.0.0.1:40000");
  const std::vector<Packet> after = ReadPcap(ReadFile(path));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload, pong);
  EXPECT_EQ(after[0].src, "127.0.0.1:6112");

  // A file that takes no bytes fails to open, and nothing is recorded.
  PcapWriter full;
  EXPECT_FALSE(OpenPcap(full, "/dev/full", server));
  EXPECT_FALSE(PcapRecording(full));
  RecordSent(full, peer, pong.data(), pong.size());
  EXPECT_TRUE(full.file.buffer.empty());
  // Without a path there is nothing to reopen.
  PcapWriter none;
  EXPECT_TRUE(ReopenPcap(none));
  EXPECT_FALSE(PcapRecording(none));
}

// One record worked out by hand: a 3-byte datagram from 10.0.0.7:51234 to
// 192.168.0.1:6112 at 1.5 seconds after the epoch, identification 0x1c46.
TEST(Pcap, ARecordIsTheTimeTheLengthsAndTheHeadersByteForByte) {
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x0a000007);
  src.sin_port = htons(51234);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(0xc0a80001);
  dst.sin_port = htons(6112);
  const std::uint8_t data[] = {0x07, 0x00, 0x00};
  Bytes out;
  AppendPcapRecord(out, timespec{1, 500000000}, src, dst, 0x1c46, data, sizeof data);
  const Bytes expected = {
      0x01, 0x00, 0x00, 0x00, 0x20, 0xa1, 0x07, 0x00,  // 1 s, 500000 us
      0x1f, 0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00,  // 31 bytes captured, 31 sent
      0x45, 0x00, 0x00, 0x1f, 0x1c, 0x46, 0x00, 0x00,  // IPv4, total 31, id, no flags
      0x40, 0x11, 0x93, 0xd8,                          // TTL 64, UDP, checksum
      0x0a, 0x00, 0x00, 0x07, 0xc0, 0xa8, 0x00, 0x01,  // addresses
      0xc8, 0x22, 0x17, 0xe0, 0x00, 0x0b, 0x00, 0x00,  // ports, UDP length 11, no checksum
      0x07, 0x00, 0x00};
  EXPECT_EQ(out, expected);
  // The classic worked example of the header checksum.
  const std::uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(InternetChecksum(header, sizeof header), 0xb861);
}

}  // namespace
}  // namespace krv::test
