// A hostile crowd against the real binary: hundreds of idle, half-sent and
// trickling connections from many loopback addresses hold nobody else up,
// the connection caps close what is over them at once and unanswered, every
// crowd connection ends within its deadline, and SIGTERM ends the server
// in the middle of it all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "crowd.h"
#include "crypto/crypto.h"
#include "http_fixture.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kTimeout = "HTTP/1.1 408 Request Timeout";

std::string Registration(const std::string& nickname) { return RegistrationRequest(nickname); }

// How long the reconnecting crowds run: a few seconds in the suite,
// KRV_CROWD_SECONDS (30, say) when measured by hand.
int CrowdSeconds() {
  const char* text = std::getenv("KRV_CROWD_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 4;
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
  ASSERT_TRUE(crowd.Open(http_port, SpreadLoopbackAddresses(2, 30), 8,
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

// The crowds of the field report: 300 connections from 50 addresses, and
// 32 addresses with 8 each, every one in a /24 of its own so that only the
// overall cap holds them, reconnecting as soon as the server closes one.
// Meanwhile a fresh client from yet another address comes every half
// second, alternately for /healthz and to register.
TEST_F(CrowdTest, FreshClientsAreServedWhileACrowdReconnects) {
  struct Layout {
    const char* name;
    int addresses;
    int per_address;
  };
  const Layout layouts[] = {{"300 from 50 addresses", 50, 6}, {"32 addresses x 8", 32, 8}};
  int block = 20;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Crowd crowd;
    ASSERT_TRUE(crowd.Open(http_port, SpreadLoopbackAddresses(block, layout.addresses),
                           layout.per_address,
                           {CrowdKind::Idle, CrowdKind::HalfSent, CrowdKind::Trickling},
                           /*reconnect=*/true));
    std::this_thread::sleep_for(milliseconds(500));
    const std::vector<ProbeResult> results =
        ProbeFreshClients(http_port, LoopbackAddresses(block + 1, CrowdSeconds() * 2),
                          milliseconds(500), "fresh" + std::to_string(block) + "_");
    crowd.Close();
    block += 2;

    int within_second = 0;
    milliseconds slowest{0};
    for (std::size_t i = 0; i < results.size(); ++i) {
      const ProbeResult& result = results[i];
      SCOPED_TRACE(result.source);
      const bool answered = result.status_line == (i % 2 == 0 ? "HTTP/1.1 200 OK"
                                                              : "HTTP/1.1 201 Created");
      if (answered && result.took <= seconds(1)) ++within_second;
      if (answered) slowest = std::max(slowest, result.took);
      // Within a second, as the service promises; the margin is for a
      // loaded machine under a sanitizer.
      EXPECT_TRUE(answered) << result.status_line;
      EXPECT_LT(result.took, milliseconds(2500));
    }
    std::cout << layout.name << ": " << within_second << " of " << results.size()
              << " fresh requests answered within 1 s, slowest answered " << slowest.count()
              << " ms\n";
  }
}

// Fresh clients that take 5 to 200 ms between connect and request, under an
// idle crowd from 600 /24s that reconnects as soon as it is closed: each
// has its first second to speak, and gets its answer. KRV_CROWD_PROBES (40,
// say) sets how many fresh clients try at each pause; 8 in the suite.
TEST_F(CrowdTest, AFreshClientHasTimeToSpeakWhileACrowdReconnects) {
  const char* probes_text = std::getenv("KRV_CROWD_PROBES");
  const int probes =
      probes_text != nullptr && std::atoi(probes_text) > 0 ? std::atoi(probes_text) : 8;
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(http_port, SpreadLoopbackAddresses(100, 600), 1, {CrowdKind::Idle},
                         /*reconnect=*/true));
  std::this_thread::sleep_for(milliseconds(1500));
  int block = 110;
  int answered_in_time = 0;
  int tried = 0;
  for (const int think : {5, 20, 50, 200}) {
    const std::vector<ProbeResult> results =
        ProbeFreshClients(http_port, LoopbackAddresses(block++, probes), milliseconds(25),
                          "think" + std::to_string(think) + "_", milliseconds(think));
    int in_time = 0;
    milliseconds slowest{0};
    for (std::size_t i = 0; i < results.size(); ++i) {
      const ProbeResult& result = results[i];
      SCOPED_TRACE(result.source + " after " + std::to_string(think) + " ms");
      const bool answered =
          result.status_line == (i % 2 == 0 ? "HTTP/1.1 200 OK" : "HTTP/1.1 201 Created");
      EXPECT_TRUE(answered) << result.status_line;
      if (answered && result.took <= seconds(1)) ++in_time;
      slowest = std::max(slowest, result.took);
    }
    answered_in_time += in_time;
    tried += static_cast<int>(results.size());
    std::cout << "request " << think << " ms after connect: " << in_time << " of " << results.size()
              << " answered within 1 s, slowest " << slowest.count() << " ms\n";
  }
  crowd.Close();
  std::cout << "in all: " << answered_in_time << " of " << tried << " within 1 s\n";
}

// Idle connections opened one after another: the first is the silent
// longest. Once they are past their first second, a newcomer over a cap
// takes its place; it is closed unanswered and the rest stay open.
void ExpectOnlyTheFirstDisplaced(Crowd& crowd) {
  crowd.WaitUntilAllClosed(milliseconds(300));
  const std::vector<CrowdMember>& members = crowd.members();
  ASSERT_FALSE(members.empty());
  EXPECT_TRUE(members.front().server_closed);
  EXPECT_EQ(members.front().received, "");
  for (std::size_t i = 1; i < members.size(); ++i) {
    EXPECT_FALSE(members[i].server_closed) << members[i].source << " #" << i;
  }
}

TEST_F(CrowdTest, ANewcomerOverACapTakesThePlaceOfTheSilentLongest) {
  {
    SCOPED_TRACE("eight from one address");
    Crowd one_address;
    ASSERT_TRUE(one_address.Open(http_port, {"127.4.0.1"}, 8, {CrowdKind::Idle}));
    std::this_thread::sleep_for(milliseconds(1100));
    EXPECT_EQ(Prompt(http_port, "GET /healthz HTTP/1.1\r\n\r\n", "127.4.0.1").status_line,
              "HTTP/1.1 200 OK");
    ExpectOnlyTheFirstDisplaced(one_address);
  }
  {
    SCOPED_TRACE("256 in all, from 32 addresses in as many /24s");
    Crowd everyone;
    ASSERT_TRUE(everyone.Open(http_port, SpreadLoopbackAddresses(40, 32), 8, {CrowdKind::Idle}));
    std::this_thread::sleep_for(milliseconds(1100));
    EXPECT_EQ(Prompt(http_port, RegistrationRequest("newcomer"), "127.9.0.1").status_line,
              "HTTP/1.1 201 Created");
    ExpectOnlyTheFirstDisplaced(everyone);
  }
}

class SubnetCapTest : public HttpServerTest {
 protected:
  void SetUp() override {
    StartServer({"--http-per-subnet", "4", "--trusted-proxy", "127.5.0.200"});
  }
};

TEST_F(SubnetCapTest, ASubnetHoldsNoMoreThanItsCap) {
  // A trusted proxy in the same /24 is not counted there.
  Crowd proxy;
  ASSERT_TRUE(proxy.Open(http_port, {"127.5.0.200"}, 10, {CrowdKind::Idle}));
  Crowd subnet;
  ASSERT_TRUE(subnet.Open(http_port, {"127.5.0.1", "127.5.0.2", "127.5.0.3", "127.5.0.4"}, 1,
                          {CrowdKind::Idle}));
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_EQ(Prompt(http_port, "GET /healthz HTTP/1.1\r\n\r\n", "127.5.0.9").status_line,
            "HTTP/1.1 200 OK");
  ExpectOnlyTheFirstDisplaced(subnet);
  proxy.WaitUntilAllClosed(milliseconds(10));
  for (const CrowdMember& member : proxy.members()) EXPECT_FALSE(member.server_closed);

  const std::string metrics = Get("/metrics").body;
  EXPECT_NE(metrics.find("krvserv_http_connections_refused_total{reason=\"displaced\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("krvserv_http_connections_refused_total{reason=\"subnet_cap\"} 0\n"),
            std::string::npos);
}

TEST_F(CrowdTest, SigtermEndsTheServerInTheMiddleOfTheCrowd) {
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(http_port, SpreadLoopbackAddresses(60, 25), 8,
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
