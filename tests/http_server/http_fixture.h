// A krvserv process with its HTTP service on a free loopback port, run in a
// scratch directory of its own (so no page file is found unless a test puts
// one there), and the exact head every response must carry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http_client.h"
#include "support/process.h"

namespace krv::test {

inline const std::string kDefaultPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// "Name: value" lines of a response head after the status line, in order:
// the two of the response itself, the fixed ones, then the extra lines.
std::vector<std::string> ExpectedHeaderLines(const std::string& content_type,
                                             std::size_t content_length,
                                             const std::string& policy = kDefaultPolicy,
                                             const std::vector<std::string>& extra = {});

// Asserts the whole head and, unless `head_only`, that the body matches
// Content-Length exactly.
void ExpectReply(const HttpReply& reply, const std::string& status_line,
                 const std::string& content_type, const std::string& body,
                 const std::vector<std::string>& extra = {}, bool head_only = false,
                 const std::string& policy = kDefaultPolicy);

class HttpServerTest : public ::testing::Test {
 protected:
  // Starts the server with the HTTP port, the UDP port and the accounts
  // file set, plus `extra` arguments, under `resources`; `program` is the
  // build's own server unless given (another build, measured by hand).
  void StartServer(const std::vector<std::string>& extra = {},
                   const std::string& program = KRVSERV_BINARY);
  HttpReply Get(const std::string& path, const std::string& source = "127.0.0.1") {
    return Send(http_port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", source);
  }

  TempDir dir;
  ServerProcess server;
  std::uint16_t http_port = 0;
  std::uint16_t udp_port = 0;
  std::string accounts_file = dir.File("accounts.json");
  std::vector<ResourceLimit> resources;  // limits the server runs under
};

}  // namespace krv::test
