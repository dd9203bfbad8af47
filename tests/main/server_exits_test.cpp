// Every way out of the server closes what it opened: RunServer in a child
// process of its own, with every output, the control socket and the socket
// threads asked for, leaves the process with exactly the descriptors it
// had before, whether the start-up fails at the bind, at --bind, at the
// control socket or at the HTTP port, or the server served and stopped.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

#include "main/args.h"
#include "main/server.h"
#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

std::set<int> OpenDescriptorsOfSelf() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

std::string Target(int fd) {
  char link[256] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  return std::to_string(fd) + "=" + (n > 0 ? std::string(link, static_cast<std::size_t>(n)) : "?");
}

// Runs the server in a child with `args`, the stop already asked for when
// `stop_at_once`; returns "status N" and the descriptors left open, if any.
std::string RunInChild(const std::vector<std::string>& args, bool stop_at_once) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::dup2(quiet, 2) < 0) ::_exit(127);
    ::close(quiet);
    std::vector<const char*> argv = {"krvserv"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    Settings settings;
    if (ParseArgs(static_cast<int>(argv.size()), argv.data(), settings).mode != RunMode::Server) {
      ::_exit(126);
    }
    const std::set<int> before = OpenDescriptorsOfSelf();
    if (stop_at_once) g_stop = 1;
    std::string out = "status " + std::to_string(RunServer(settings));
    for (const int fd : OpenDescriptorsOfSelf()) {
      if (before.count(fd) == 0) out += " left open: " + Target(fd);
    }
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return "no fork";
  }
  const int status = WaitProcess(pid, std::chrono::seconds(20));
  char text[1024] = {};
  const ssize_t n = ::read(report[0], text, sizeof text - 1);
  ::close(report[0]);
  if (status != 0) return "child ended with " + std::to_string(status);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A TCP port that is taken: listened on until the end of the test.
int ListeningSocket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

struct ExitCase {
  const char* what;
  std::vector<std::string> args;
  bool stop_at_once;
  const char* expected;
};

TEST(ServerExits, EveryWayOutClosesWhatItOpened) {
  TempDir dir;
  WriteFile(dir.File("not-a-socket"), "");
  const UdpSocket udp_taken;
  std::uint16_t tcp_port = 0;
  const int tcp_taken = ListeningSocket(tcp_port);
  ASSERT_GE(tcp_taken, 0);
  const auto with = [&](std::uint16_t port, std::uint16_t http_port, const std::string& control,
                        const std::string& bind = "127.0.0.1") {
    return std::vector<std::string>{
        "--bind",      bind,         "--port",     std::to_string(port),
        "--http-port", std::to_string(http_port),  "--accounts-file",
        dir.File("accounts.json"),   "--capture",  dir.File("capture.hex"),
        "--pcap",      dir.File("lobby.pcap"),     "--control",
        control,       "--io-threads", "on"};
  };
  const std::string control = dir.File("control");
  const ExitCase cases[] = {
      {"the UDP port taken", with(udp_taken.local_port(), FreePort(), control), false, "status 1"},
      {"--bind not an address", with(FreePort(), FreePort(), control, "localhost"), false,
       "status 2"},
      {"the control path a plain file", with(FreePort(), FreePort(), dir.File("not-a-socket")),
       false, "status 1"},
      {"the HTTP port taken", with(FreePort(), tcp_port, control), false, "status 1"},
      {"a run that served", with(FreePort(), FreePort(), control), true, "status 0"},
  };
  for (const ExitCase& c : cases) {
    EXPECT_EQ(RunInChild(c.args, c.stop_at_once), c.expected) << c.what;
  }
  ::close(tcp_taken);
}

}  // namespace
}  // namespace krv::test
