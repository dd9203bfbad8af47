// IPv6 on the HTTP side through the real binary, on ::1: "::" listens on
// both families and shows IPv4 clients as IPv4 (a trusted IPv4 proxy is
// recognised through the dual-stack socket), an IPv6 proxy names IPv6
// clients, charged by their /64, and one IPv6 /64 holds no more than eight
// connections. Skipped, saying so, where the machine has no IPv6 loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crowd.h"
#include "http_fixture.h"

namespace krv::test {
namespace {

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

HttpReply Register(std::uint16_t port, const std::string& source, const std::string& nickname,
                   const std::string& forwarded) {
  std::string request = RegistrationRequest(nickname);
  if (!forwarded.empty()) {
    request.insert(request.find("\r\n") + 2, "X-Forwarded-For: " + forwarded + "\r\n");
  }
  return Send(port, request, source);
}

class Ipv6Test : public HttpServerTest {
 protected:
  void SetUp() override {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  }
};

TEST_F(Ipv6Test, DualStackWithProxiesOfBothFamilies) {
  StartServer({"--http-bind", "::", "--trusted-proxy", "::1,127.0.0.1"});
  EXPECT_EQ(server.CountInLog("[krvserv] HTTP http://[::]:" + std::to_string(http_port) + "\n"),
            1)
      << server.Log();
  for (const std::string source : {"::1", "127.0.0.1", "127.0.0.2"}) {
    EXPECT_EQ(Get("/healthz", source).status_line, "HTTP/1.1 200 OK") << source;
  }
  // 127.0.0.1 arrives as ::ffff:127.0.0.1 and is still the trusted proxy:
  // without a header its registration is refused, from 127.0.0.2 it is not.
  EXPECT_EQ(Register(http_port, "127.0.0.1", "semcabecalho", "").status_line,
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Register(http_port, "127.0.0.2", "direto", "").status_line, "HTTP/1.1 201 Created");

  // The IPv6 proxy names IPv6 clients; one /64 shares one budget.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Register(http_port, "::1", "seis" + std::to_string(i),
                       "2001:db8::" + std::to_string(i + 1))
                  .status_line,
              "HTTP/1.1 201 Created")
        << i;
  }
  EXPECT_EQ(Register(http_port, "::1", "seis5", "2001:db8::ff:1").status_line,
            "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(Register(http_port, "127.0.0.1", "outra64", "2001:db8:0:1::1").status_line,
            "HTTP/1.1 201 Created");
}

TEST_F(Ipv6Test, OneSlash64HoldsEightConnections) {
  StartServer({"--http-bind", "::1"});
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(http_port, {"::1"}, 8, {CrowdKind::Idle}));
  // Past their newcomer's second, silent: displaceable.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Get("/healthz", "::1").status_line, "HTTP/1.1 200 OK");
  crowd.WaitUntilAllClosed(std::chrono::milliseconds(300));
  ASSERT_EQ(crowd.members().size(), 8u);
  EXPECT_TRUE(crowd.members().front().server_closed) << "the silent longest makes room";
  EXPECT_FALSE(crowd.members().back().server_closed);
}

}  // namespace
}  // namespace krv::test
