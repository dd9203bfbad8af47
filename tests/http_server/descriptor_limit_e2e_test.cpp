// The binary under a descriptor limit of 64 (set in the child): the
// connection cap leaves a reserve for saving the accounts file, so while a
// crowd of 70 connections reconnects as fast as it is closed, every
// registration from a fresh address gets its 201 and the crowd is turned
// away.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "crowd.h"
#include "http_fixture.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

class DescriptorLimitTest : public HttpServerTest {};

TEST_F(DescriptorLimitTest, RegistrationsAreSavedWhileACrowdHoldsTheConnections) {
  resources = {{RLIMIT_NOFILE, 64}};
  // Another build may be measured by hand.
  const char* other = std::getenv("KRV_OTHER_KRVSERV");
  const bool own = other == nullptr || *other == '\0';
  StartServer({}, own ? KRVSERV_BINARY : other);
  if (own) {
    ASSERT_TRUE(server.WaitForLog("HTTP: limite de 64 descritores; até ")) << server.Log();
  }

  Crowd crowd;
  ASSERT_TRUE(crowd.Open(http_port, SpreadLoopbackAddresses(70, 10), 7,
                         {CrowdKind::Idle, CrowdKind::HalfSent}, /*reconnect=*/true));
  std::this_thread::sleep_for(milliseconds(300));
  const std::vector<std::string> fresh = LoopbackAddresses(80, 30);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    Exchange exchange;
    exchange.chunks = {RegistrationRequest("limit" + std::to_string(i))};
    exchange.source = fresh[i];
    exchange.limit = milliseconds(3000);
    const HttpReply reply = Send(http_port, exchange);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 201 Created") << fresh[i] << ": " << reply.raw;
  }
  crowd.Close();

  EXPECT_EQ(Get("/healthz").body, "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":30}")
      << server.Log();
  const std::string metrics = Get("/metrics").body;
  EXPECT_EQ(metrics.find("krvserv_http_connections_refused_total{reason=\"displaced\"} 0\n"),
            std::string::npos)
      << "the crowd was never turned away";
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace krv::test
