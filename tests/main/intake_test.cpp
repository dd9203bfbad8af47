// Datagram intake through the real binary over loopback UDP: the capture
// file byte for byte and its reopening on SIGHUP, the per-source rate limit
// and orderly shutdown.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "main/capture.h"
#include "main/pcap.h"
#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

class Intake : public ::testing::Test {
 protected:
  void StartServer() {
    port_ = FreePort();
    ASSERT_TRUE(server_.Start({"--no-http", "--port", std::to_string(port_), "--capture",
                               dir_.File("cap.hex")}))
        << server_.Log();
  }
  // Stops the server (which flushes the capture) and returns the capture.
  std::string StopAndReadCapture() {
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
    return ReadFile(dir_.File("cap.hex"));
  }
  static int Records(const std::string& capture) {
    int n = 0;
    for (auto pos = capture.find("### pkt"); pos != std::string::npos;
         pos = capture.find("### pkt", pos + 1)) {
      ++n;
    }
    return n;
  }
  // Sends and then waits until the server has had time to read everything:
  // a burst on loopback is drained in well under this.
  void Burst(const UdpSocket& from, int count) {
    for (int i = 0; i < count; ++i) from.SendTo(port_, {0x00, static_cast<std::uint8_t>(i)});
  }

  TempDir dir_;
  ServerProcess server_;
  std::uint16_t port_ = 0;
};

TEST_F(Intake, CaptureOfTheNineteenByteExample) {
  StartServer();
  UdpSocket client;
  client.SendTo(port_, {0x07, 0x00, 0x00, 0x0a, 0x64, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x41, 0x42, 0x43, 0x7e, 0x7f, 0x20});
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(StopAndReadCapture(),
            "\n### pkt n=19\n"
            "== cap  len=19\n"
            "  0000: 07 00 00 0a 64 01 02 03 04 05 06 07 08 41 42 43  |....d........ABC|\n"
            "  0010: 7e 7f 20" + std::string(41, ' ') + "|~. |\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir_.File("cap.hex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CaptureFormat, SixteenAndSeventeenBytes) {
  std::vector<std::uint8_t> bytes(17);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  EXPECT_EQ(FormatCaptureRecord(bytes.data(), 16),
            "\n### pkt n=16\n== cap  len=16\n"
            "  0000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|\n");
  EXPECT_EQ(FormatCaptureRecord(bytes.data(), 17),
            "\n### pkt n=17\n== cap  len=17\n"
            "  0000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|\n"
            "  0010: 40 " + std::string(15 * 3, ' ') + " |@|\n");
}

TEST_F(Intake, CaptureOfSixteenAndSeventeenByteDatagramsAppends) {
  WriteFile(dir_.File("cap.hex"), "earlier\n");
  StartServer();
  UdpSocket client;
  std::vector<std::uint8_t> bytes(17, 0x00);
  client.SendTo(port_, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16));
  client.SendTo(port_, bytes);
  std::this_thread::sleep_for(milliseconds(200));
  const std::string expected =
      "earlier\n" + FormatCaptureRecord(bytes.data(), 16) + FormatCaptureRecord(bytes.data(), 17);
  EXPECT_EQ(StopAndReadCapture(), expected);
}

TEST_F(Intake, FortyFirstDatagramInAWindowIsIgnored) {
  StartServer();
  UdpSocket client;
  Burst(client, 41);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Records(StopAndReadCapture()), 40);
}

TEST_F(Intake, ThirdExcessDatagramBlocksThePeer) {
  StartServer();
  UdpSocket blocked;
  UdpSocket other;
  Burst(blocked, 43);  // excess 41, 42, 43: the third blocks
  std::this_thread::sleep_for(milliseconds(1200));
  Burst(blocked, 5);  // new window, but still blocked
  Burst(other, 5);    // another port is another peer
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Records(StopAndReadCapture()), 40 + 5);
}

TEST_F(Intake, StrikesCarryAcrossWindows) {
  StartServer();
  UdpSocket client;
  for (int window = 0; window < 3; ++window) {
    Burst(client, 41);
    std::this_thread::sleep_for(milliseconds(1100));
  }
  Burst(client, 3);  // the block began with the third window's 41st
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Records(StopAndReadCapture()), 120);
}

TEST_F(Intake, UnopenableCaptureIsReportedAndTheServerRuns) {
  port_ = FreePort();
  ASSERT_TRUE(server_.Start({"--no-http", "--port", std::to_string(port_), "--capture",
                             dir_.File("missing-dir/cap.hex")}));
  EXPECT_TRUE(server_.WaitForLog("fopen capture: No such file or directory\n"));
  EXPECT_EQ(server_.Stop(SIGINT), 0);
}

// Log rotation: the file is moved away, SIGHUP makes the server finish it
// and start a new one under the configured name; the server goes on, and a
// name that cannot be opened at that moment is reported and retried at the
// next SIGHUP.
TEST_F(Intake, SighupReopensTheCaptureFile) {
  StartServer();
  UdpSocket client;
  const std::vector<std::uint8_t> first = {0x00, 0x01};
  const std::vector<std::uint8_t> second = {0x00, 0x02};
  const std::vector<std::uint8_t> third = {0x00, 0x03};
  client.SendTo(port_, first);
  std::this_thread::sleep_for(milliseconds(200));
  std::filesystem::rename(dir_.File("cap.hex"), dir_.File("cap.hex.1"));
  ASSERT_EQ(::kill(server_.pid(), SIGHUP), 0);
  ASSERT_TRUE(server_.WaitForLog("[krvserv] captura reaberta: " + dir_.File("cap.hex") + "\n"))
      << server_.Log();
  // The old file is complete once the signal is handled, before any stop.
  EXPECT_EQ(ReadFile(dir_.File("cap.hex.1")), FormatCaptureRecord(first.data(), first.size()));
  client.SendTo(port_, second);
  std::this_thread::sleep_for(milliseconds(200));

  // The name is now a directory: nothing can be opened there.
  std::filesystem::rename(dir_.File("cap.hex"), dir_.File("cap.hex.2"));
  std::filesystem::create_directory(dir_.File("cap.hex"));
  ASSERT_EQ(::kill(server_.pid(), SIGHUP), 0);
  EXPECT_TRUE(server_.WaitForLog("[krvserv] captura não reaberta: " + dir_.File("cap.hex") +
                                 ": Is a directory; seguindo sem captura\n"))
      << server_.Log();
  client.SendTo(port_, third);  // not captured anywhere
  std::this_thread::sleep_for(milliseconds(200));
  std::filesystem::remove(dir_.File("cap.hex"));
  ASSERT_EQ(::kill(server_.pid(), SIGHUP), 0);
  EXPECT_TRUE(server_.WaitForLog("[krvserv] captura reaberta: ", std::chrono::seconds(5), 2));
  client.SendTo(port_, first);
  std::this_thread::sleep_for(milliseconds(200));

  EXPECT_EQ(StopAndReadCapture(), FormatCaptureRecord(first.data(), first.size()));
  EXPECT_EQ(ReadFile(dir_.File("cap.hex.2")), FormatCaptureRecord(second.data(), second.size()));
}

// The pcap recording joins the same reopen: the moved file is finished, and
// a fresh recording (its own file header first) starts under the name.
TEST_F(Intake, SighupStartsAFreshPcap) {
  port_ = FreePort();
  const std::string pcap = dir_.File("lobby.pcap");
  ASSERT_TRUE(server_.Start({"--no-http", "--port", std::to_string(port_), "--pcap", pcap}))
      << server_.Log();
  UdpSocket client;
  client.SendTo(port_, {0x00, 0x01});
  std::this_thread::sleep_for(milliseconds(200));
  std::filesystem::rename(pcap, pcap + ".1");
  ASSERT_EQ(::kill(server_.pid(), SIGHUP), 0);
  ASSERT_TRUE(server_.WaitForLog("[krvserv] pcap reaberto: " + pcap + "\n")) << server_.Log();
  const std::string header = ReadFile(pcap);
  EXPECT_EQ(header, std::string(reinterpret_cast<const char*>(PcapFileHeader().data()),
                                kPcapFileHeaderBytes));
  // The old file: the header and one record of the 2-byte datagram (its
  // 16-byte record header, 20 + 8 bytes of synthesized IPv4 and UDP).
  EXPECT_EQ(ReadFile(pcap + ".1").size(), kPcapFileHeaderBytes + kPcapRecordHeaderBytes + 30);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(Intake, UnknownMessageTypesAreLogged) {
  StartServer();
  UdpSocket client;
  // type 2 on channel 3, then type 6 on channel 31, padding between.
  client.SendTo(port_, {0x1a, 0x00, 0x00, 0x00, 0x00, 0xfe, 0x00, 0x00, 0x01, 0x99});
  EXPECT_TRUE(server_.WaitForLog("[krvserv] msgType=2 ch=3\n")) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog("[krvserv] msgType=6 ch=31\n")) << server_.Log();
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(Intake, SigtermWhileIdleStopsPromptly) {
  StartServer();
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace krv::test
