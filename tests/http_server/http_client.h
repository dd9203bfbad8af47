// A raw HTTP client for the tests: it writes exactly the bytes given, in
// the chunks given, from a chosen loopback source address, and reads
// whatever the server answers until it closes the connection. Replies are
// split into the status line, the header lines in order and the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace krv::test {

struct HttpReply {
  std::string raw;          // every byte received
  std::string status_line;  // without CR LF
  std::vector<std::pair<std::string, std::string>> headers;  // name, value, in order
  std::string body;         // the bytes after the empty line
  bool has_head = false;    // an empty line ended the head

  // The value of the first header of that exact name; empty when absent.
  std::string Header(const std::string& name) const;
  // "Name: value" for every header line, in order.
  std::vector<std::string> HeaderLines() const;
};

HttpReply ParseReply(const std::string& raw);

struct Exchange {
  std::vector<std::string> chunks;  // sent one after another
  std::chrono::milliseconds gap{0};  // pause before every chunk but the first
  bool close_after = false;          // shut the sending side down after the last chunk
  std::string source = "127.0.0.1";  // local address to send from (::1: over IPv6)
  std::chrono::milliseconds limit = std::chrono::seconds(15);  // for the whole exchange
};

// Runs the exchange against 127.0.0.1:port (or [::1]:port, see Connect).
// Chunks that can no longer be sent (the server answered and closed) are
// dropped; `sent_chunks` tells how many went out.
HttpReply Send(std::uint16_t port, const Exchange& exchange, int* sent_chunks = nullptr);

// One request written in one piece.
HttpReply Send(std::uint16_t port, const std::string& request,
               const std::string& source = "127.0.0.1");

// A blocking TCP connection to 127.0.0.1:port from the source address, or
// to [::1]:port from an IPv6 one; -1 when it cannot be made.
int Connect(std::uint16_t port, const std::string& source);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool CanConnect(std::uint16_t port);

}  // namespace krv::test
