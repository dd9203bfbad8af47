// --trusted-proxy through the real binary: the rate limit charges the
// client a trusted proxy names in X-Forwarded-For, a trusted proxy's
// request without a usable header is refused, and anyone else's header is
// ignored, as it is without the option.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "http_fixture.h"

namespace krv::test {
namespace {

// Trusted only in the tests that pass it to --trusted-proxy; in the last test the same address is
// an ordinary client.
const std::string kProxy = "127.0.8.1";

// Sends one registration from the given source address. The forwarded line is a complete header
// line with its line end, or empty to leave the header out. A test needs a new nickname for each
// registration it expects to succeed, since a taken one is refused with 409.
HttpReply Register(std::uint16_t port, const std::string& source, const std::string& nickname,
                   const std::string& forwarded_line) {
  const std::string body = "{\"apelido\":\"" + nickname + "\",\"verifier\":\"" +
                           HexLower(Sha256Hash(nickname)) + "\"}";
  return Send(port,
              "POST /api/accounts HTTP/1.1\r\nContent-Type: application/json\r\n" +
                  forwarded_line + "Content-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body,
              source);
}

// An empty value still sends the header, which is a different case from passing no line at all.
std::string Forwarded(const std::string& value) { return "X-Forwarded-For: " + value + "\r\n"; }

class TrustedProxyTest : public HttpServerTest {};

TEST_F(TrustedProxyTest, TheProxyNamesTheClientItsBudgetIsCharged) {
  // The proxy used below is the second entry, so the comma-separated list must be read past its
  // first address.
  StartServer({"--trusted-proxy", "127.0.8.9," + kProxy});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Register(http_port, kProxy, "user_a" + std::to_string(i),
                       Forwarded("203.0.113.7, 192.0.2.1"))
                  .status_line,
              "HTTP/1.1 201 Created");
  }
  const HttpReply limited = Register(http_port, kProxy, "user_a5", Forwarded("192.0.2.1"));
  EXPECT_EQ(limited.status_line, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(limited.Header("Retry-After"), "10");
  // Another client behind the same proxy has its own budget, which shows that the proxy's address
  // is not what gets charged.
  EXPECT_EQ(Register(http_port, kProxy, "user_b0", Forwarded("192.0.2.2")).status_line,
            "HTTP/1.1 201 Created");

  // In order: no header, an empty one, a last entry that is no address though the first is valid,
  // a bracketed IPv6 address, and an octet above 255.
  for (const std::string& line :
       {std::string(), Forwarded(""), Forwarded("192.0.2.1, unknown"), Forwarded("[::1]"),
        Forwarded("192.0.2.300")}) {
    SCOPED_TRACE(line);
    // The nickname can be reused because each attempt is refused before it registers; the count of
    // 6 below is five user_a accounts plus user_b0.
    ExpectReply(Register(http_port, kProxy, "user_c0", line), "HTTP/1.1 400 Bad Request",
                "text/plain; charset=utf-8", "bad request");
  }
  // The proxy's own health check needs no header.
  EXPECT_EQ(Get("/healthz", kProxy).body,
            "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":6}");
}

TEST_F(TrustedProxyTest, AnyoneElsesHeaderIsIgnored) {
  StartServer({"--trusted-proxy", kProxy});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Register(http_port, "127.0.8.2", "user_d" + std::to_string(i),
                       Forwarded("192.0.2." + std::to_string(i + 10)))
                  .status_line,
              "HTTP/1.1 201 Created");
  }
  EXPECT_EQ(Register(http_port, "127.0.8.2", "user_d5", Forwarded("192.0.2.99")).status_line,
            "HTTP/1.1 429 Too Many Requests");
  // A second sender has its own budget, and a value that would earn the proxy a 400 does no harm
  // here.
  EXPECT_EQ(Register(http_port, "127.0.8.3", "user_e0", Forwarded("not an address")).status_line,
            "HTTP/1.1 201 Created");
}

TEST_F(TrustedProxyTest, WithoutTheOptionNothingChanges) {
  StartServer();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Register(http_port, kProxy, "user_f" + std::to_string(i),
                       Forwarded("192.0.2." + std::to_string(i + 10)))
                  .status_line,
              "HTTP/1.1 201 Created");
  }
  EXPECT_EQ(Register(http_port, kProxy, "user_f5", Forwarded("192.0.2.99")).status_line,
            "HTTP/1.1 429 Too Many Requests");
  // Even an empty header is accepted when no proxy is configured.
  EXPECT_EQ(Register(http_port, "127.0.8.4", "user_g0", Forwarded("")).status_line,
            "HTTP/1.1 201 Created");
}

}  // namespace
}  // namespace krv::test
