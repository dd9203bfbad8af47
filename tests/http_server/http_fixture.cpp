/*
 * Starts the server under test on ports picked at run time and compares its replies with a header
 * list built in one fixed order. StartServer has to run before a request is sent, because it sets
 * the port that requests go to.
 */
#include "http_fixture.h"

namespace krv::test {

std::vector<std::string> ExpectedHeaderLines(const std::string& content_type,
                                             std::size_t content_length,
                                             const std::string& policy,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> lines = {
      "Content-Type: " + content_type,
      "Content-Length: " + std::to_string(content_length),
      "Connection: close",
      "Cache-Control: no-store",
      "X-Content-Type-Options: nosniff",
      "X-Frame-Options: DENY",
      "Referrer-Policy: no-referrer",
      "Permissions-Policy: camera=(), microphone=(), geolocation=()",
      "Content-Security-Policy: " + policy,
  };
  // Extra lines go last, and the comparison is of whole vectors, so a missing, added or reordered
  // header fails it.
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

void ExpectReply(const HttpReply& reply, const std::string& status_line,
                 const std::string& content_type, const std::string& body,
                 const std::vector<std::string>& extra, bool head_only,
                 const std::string& policy) {
  ASSERT_TRUE(reply.has_head) << "no complete head in: " << reply.raw;
  EXPECT_EQ(reply.status_line, status_line);
  // The length comes from the body given even when only the head is expected: a 5-byte body needs
  // "Content-Length: 5" with nothing after the head.
  EXPECT_EQ(reply.HeaderLines(), ExpectedHeaderLines(content_type, body.size(), policy, extra));
  EXPECT_EQ(reply.body, head_only ? "" : body);
}

void HttpServerTest::StartServer(const std::vector<std::string>& extra,
                                 const std::string& program) {
  http_port = FreePort();
  do {
    udp_port = FreePort();
  } while (udp_port == http_port);
  std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", std::to_string(udp_port),
                                   "--http-port", std::to_string(http_port),
                                   "--accounts-file", accounts_file};
  args.insert(args.end(), extra.begin(), extra.end());
  // A failed start returns from this method only; the calling test runs on unless it checks for
  // the failure.
  ASSERT_TRUE(server.Start(args, dir.path(), program, resources)) << server.Log();
}

}  // namespace krv::test
