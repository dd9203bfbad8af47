// A hostile crowd against the real binary: hundreds of idle, half-sent and
// trickling connections from many loopback addresses hold nobody else up,
// the connection caps close what is over them at once and unanswered, every
// crowd connection ends within its deadline, and SIGTERM ends the server
// in the middle of it all.
#include <gtest/gtest.h>

#include <chrono>

#include "crowd.h"
#include "crypto/crypto.h"
#include "http_fixture.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kTimeout = "HTTP/1.1 408 Request Timeout";

std::string Registration(const std::string& nickname) {
  const std::string body = "{\"apelido\":\"" + nickname + "\",\"verifier\":\"" +
                           HexLower(Sha256Hash(nickname)) + "\"}";
  return "POST /api/accounts HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request that must be answered well before any crowd connection's
// 3-second silence could have freed the thread.
HttpReply Prompt(std::uint16_t port, const std::string& request, const std::string& source) {
  Exchange exchange;
  exchange.chunks = {request};
  exchange.source = source;
  exchange.limit = milliseconds(2500);
  return Send(port, exchange);
}

class CrowdTest : public HttpServerTest {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(CrowdTest, FreshClientsAreServedWhileTheCrowdWaits) {
  Crowd crowd;
  // 240 connections, eight from each of 30 addresses.
  ASSERT_TRUE(crowd.Open(http_port, LoopbackAddresses(2, 30), 8,
                         {CrowdKind::Idle, CrowdKind::HalfSent, CrowdKind::Idle,
                          CrowdKind::HalfSent, CrowdKind::Trickling, CrowdKind::Idle,
                          CrowdKind::HalfSent, CrowdKind::Trickling}));
  const std::vector<std::string> fresh = LoopbackAddresses(3, 5);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(fresh[i]);
    EXPECT_EQ(Prompt(http_port, "GET /healthz HTTP/1.1\r\n\r\n", fresh[i]).status_line,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(Prompt(http_port, Registration("fresh" + std::to_string(i)), fresh[i]).status_line,
              "HTTP/1.1 201 Created");
  }
  // A ninth connection from a crowd address is over its cap.
  EXPECT_TRUE(ClosedUnanswered(http_port, "127.2.0.1"));

  ASSERT_TRUE(crowd.WaitUntilAllClosed(seconds(20)));
  for (const CrowdMember& member : crowd.members()) {
    SCOPED_TRACE(member.source + " kind " + std::to_string(static_cast<int>(member.kind)));
    EXPECT_EQ(member.received.substr(0, kTimeout.size()), kTimeout);
    EXPECT_EQ(member.received.substr(member.received.size() - 11), "\r\n\r\ntimeout");
    // Three seconds of silence, or ten in all for the trickling; the
    // margin is for a loaded machine.
    const auto deadline = member.kind == CrowdKind::Trickling ? seconds(10) : seconds(3);
    EXPECT_LT(member.closed - member.opened, deadline + milliseconds(2000));
    EXPECT_GE(member.closed - member.opened, deadline - milliseconds(100));
  }
  EXPECT_EQ(Get("/healthz").body, "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":5}");
}

TEST_F(CrowdTest, ConnectionsOverACapAreClosedUnanswered) {
  // Trickling connections, so none of them frees its slot during the test.
  const std::vector<CrowdKind> trickling = {CrowdKind::Trickling};
  Crowd one_address;
  ASSERT_TRUE(one_address.Open(http_port, {"127.4.0.1"}, 8, trickling));
  EXPECT_TRUE(ClosedUnanswered(http_port, "127.4.0.1"));
  EXPECT_EQ(Prompt(http_port, "GET /healthz HTTP/1.1\r\n\r\n", "127.4.0.2").status_line,
            "HTTP/1.1 200 OK");

  // 8 + 31 * 8 = 256 open in all: a new address is over the overall cap.
  Crowd the_rest;
  ASSERT_TRUE(the_rest.Open(http_port, LoopbackAddresses(5, 31), 8, trickling));
  EXPECT_TRUE(ClosedUnanswered(http_port, "127.4.0.3"));
  EXPECT_TRUE(ClosedUnanswered(http_port, "127.4.0.1"));

  // Once the crowd is gone, everyone is served again.
  the_rest.Close();
  one_address.Close();
  HttpReply reply;
  for (int attempt = 0; attempt < 50 && reply.status_line.empty(); ++attempt) {
    reply = Prompt(http_port, "GET /healthz HTTP/1.1\r\n\r\n", "127.4.0.3");
  }
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
}

TEST_F(CrowdTest, SigtermEndsTheServerInTheMiddleOfTheCrowd) {
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(http_port, LoopbackAddresses(6, 25), 8,
                         {CrowdKind::Idle, CrowdKind::HalfSent, CrowdKind::Trickling}));
  std::this_thread::sleep_for(milliseconds(500));
  // Far sooner than any crowd connection's deadline.
  EXPECT_EQ(server.Stop(15, seconds(2)), 0);
  ASSERT_TRUE(crowd.WaitUntilAllClosed(seconds(2)));
  for (const CrowdMember& member : crowd.members()) {
    EXPECT_EQ(member.received, "") << member.source;
  }
}

}  // namespace
}  // namespace krv::test
