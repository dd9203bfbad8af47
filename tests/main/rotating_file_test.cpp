// Bounded recordings: the rotation's sizes and names in process, then the
// binary's --capture and --pcap rotating at their limits under a forged
// ping flood, with a file moved away and reopened on SIGHUP.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "main/rotating_file.h"
#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

std::uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(RotatingFile, FilesStayUnderTheLimitAndShiftUpToTheCount) {
  TempDir dir;
  RotatingFile file;
  file.path = dir.File("rec");
  file.label = "teste";
  file.limit = 100;
  file.files = 3;
  file.truncate = true;
  file.header = {'H', 'H', 'H', 'H'};
  ASSERT_TRUE(OpenRotating(file));
  const std::vector<std::uint8_t> record(30, 'r');
  // 4 + 3 x 30 = 94 bytes: the fourth record would pass 100.
  for (int i = 0; i < 3; ++i) AppendRotating(file, record.data(), record.size());
  FlushRotating(file);
  EXPECT_EQ(SizeOf(file.path), 94u);
  EXPECT_FALSE(std::filesystem::exists(RotatedName(file.path, 1)));
  AppendRotating(file, record.data(), record.size());
  FlushRotating(file);
  EXPECT_EQ(file.rotations, 1u);
  EXPECT_EQ(SizeOf(RotatedName(file.path, 1)), 94u);
  EXPECT_EQ(ReadFile(file.path), "HHHH" + std::string(30, 'r'));
  // Two more rotations: the oldest file is dropped, never a fourth kept.
  for (int i = 0; i < 6; ++i) AppendRotating(file, record.data(), record.size());
  CloseRotating(file);
  EXPECT_EQ(file.rotations, 3u);
  EXPECT_EQ(SizeOf(file.path), 4u + 30u);
  EXPECT_EQ(SizeOf(RotatedName(file.path, 1)), 94u);
  EXPECT_EQ(SizeOf(RotatedName(file.path, 2)), 94u);
  EXPECT_FALSE(std::filesystem::exists(RotatedName(file.path, 3)));
  // Every file starts with its header.
  for (const std::string& path : {file.path, RotatedName(file.path, 1), RotatedName(file.path, 2)}) {
    EXPECT_EQ(ReadFile(path).substr(0, 4), "HHHH") << path;
  }

  // One file only: the full one starts again. Appending keeps what is
  // there and counts it.
  RotatingFile single;
  single.path = dir.File("single");
  single.label = "teste";
  single.limit = 100;
  single.files = 1;
  WriteFile(single.path, std::string(80, 'o'));
  ASSERT_TRUE(OpenRotating(single));
  AppendRotating(single, record.data(), record.size());
  CloseRotating(single);
  EXPECT_EQ(ReadFile(single.path), std::string(30, 'r'));
  EXPECT_FALSE(std::filesystem::exists(RotatedName(single.path, 1)));
}

TEST(RotatingFile, TheServersRecordingsRotateUnderAFloodAndReopenOnSighup) {
  TempDir dir;
  const std::uint16_t port = FreePort();
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--port", std::to_string(port), "--no-http", "--quiet", "--capture",
                            dir.File("lobby.hex"), "--capture-size", "64K", "--capture-files",
                            "3", "--pcap", dir.File("lobby.pcap"), "--pcap-size", "64K",
                            "--pcap-files", "2"}))
      << server.Log();
  // 3,000 forged sources, a ping each: about 0.4 MB of capture text and
  // 0.2 MB of pcap, both far past their 64 KiB.
  const pid_t flood = StartProgram(KRVLOAD_BINARY,
                                   {"flood", "--port", std::to_string(port), "--pattern", "ping",
                                    "--sources", "3000", "--rate", "3000", "--source",
                                    "127.63.0.1", "--threads", "2"},
                                   dir.File("flood.out"), dir.File("flood.err"));
  ASSERT_GT(flood, 0);
  EXPECT_EQ(WaitProcess(flood, std::chrono::seconds(30)), 0) << ReadFile(dir.File("flood.err"));
  EXPECT_TRUE(server.WaitForLog("pcap " + dir.File("lobby.pcap") + ": limite de 65536 bytes",
                                std::chrono::seconds(10)))
      << server.Log();
  EXPECT_TRUE(server.WaitForLog("captura " + dir.File("lobby.hex") + ": limite de 65536 bytes",
                                std::chrono::seconds(10), 2));
  // Moved away and reopened: the server writes to the name again.
  ASSERT_EQ(std::rename(dir.File("lobby.hex").c_str(), dir.File("moved.hex").c_str()), 0);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  EXPECT_TRUE(server.WaitForLog("captura reaberta: " + dir.File("lobby.hex")));
  EXPECT_TRUE(server.WaitForLog("pcap reaberto: " + dir.File("lobby.pcap")));
  EXPECT_EQ(server.Stop(), 0) << server.Log();

  for (const char* name : {"lobby.hex.1", "lobby.hex.2", "lobby.pcap.1"}) {
    const std::uint64_t size = SizeOf(dir.File(name));
    EXPECT_GT(size, 60000u) << name;
    EXPECT_LE(size, 65536u) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("lobby.hex.3")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("lobby.pcap.2")));
  // A capture file holds whole records only.
  const std::string rotated = ReadFile(dir.File("lobby.hex.1"));
  EXPECT_EQ(rotated.rfind("\n### pkt n=", 0), 0u);
  EXPECT_EQ(rotated.back(), '\n');
  EXPECT_TRUE(std::filesystem::exists(dir.File("lobby.hex")));
  // The pcap files each begin with the file header's magic.
  EXPECT_EQ(ReadFile(dir.File("lobby.pcap.1")).substr(0, 4), "\xd4\xc3\xb2\xa1");
}

// A full disk under the binary: a capture whose writes fail says so once
// and stops; a log whose file takes only part of a write (the file-size
// limit standing in for the disk) never holds a cut line.
TEST(RotatingFile, AFullDiskCostsOneLineAndCutsNone) {
  TempDir dir;
  const std::uint16_t port = FreePort();
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--port", std::to_string(port), "--no-http", "--capture", "/dev/full"},
                           "", KRVSERV_BINARY, {{RLIMIT_FSIZE, 1500}}))
      << server.Log();
  // Each handshake logs a few lines and captures its datagrams.
  for (int i = 0; i < 40; ++i) {
    TestClient client(port);
    EXPECT_TRUE(client.Handshake(i));
  }
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  ASSERT_GT(log.size(), 1200u);
  EXPECT_LE(log.size(), 1500u);
  EXPECT_EQ(log.back(), '\n');
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    EXPECT_EQ(log.compare(start, 10, "[krvserv] "), 0) << log.substr(start, end - start);
    start = end + 1;
  }
  const std::string stopped =
      "[krvserv] captura /dev/full: No space left on device; gravação suspensa até reabrir o "
      "arquivo\n";
  EXPECT_NE(log.find(stopped), std::string::npos) << log;
  EXPECT_EQ(log.find(stopped), log.rfind(stopped));
}

}  // namespace
}  // namespace krv::test
