/*
 * Fetches the metrics page over a fresh loopback connection for each reading and picks one
 * sample's number out of the raw text. Connection failures and a missing sample both come out as
 * no value, which WaitForMetric treats as "not yet" and retries.
 */
#include "support/metrics_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace krv::test {

namespace {

// The whole answer to GET /metrics, or empty; at most two seconds.
std::string FetchMetrics(std::uint16_t http_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(http_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as failure and leaves the reply empty.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      char buffer[8192];
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is checked again even when the server
        // sends nothing.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // The request asks for "Connection: close", so the end of the stream marks the end of the
        // answer.
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

std::optional<std::uint64_t> ReadMetric(std::uint16_t http_port, const std::string& sample) {
  const std::string reply = FetchMetrics(http_port);
  // The newline and the space pin the whole name: "krvserv_peers" matches neither a "# TYPE
  // krvserv_peers" line nor a longer name that starts the same way.
  const std::string needle = "\n" + sample + " ";
  const std::size_t at = reply.find(needle);
  if (at == std::string::npos) return std::nullopt;
  // Parsing stops at the first character that is not a digit, so "12.5" would read as 12.
  return std::strtoull(reply.c_str() + at + needle.size(), nullptr, 10);
}

bool WaitForMetric(std::uint16_t http_port, const std::string& sample,
                   const std::function<bool(std::uint64_t)>& holds,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::optional<std::uint64_t> value = ReadMetric(http_port, sample);
    if (value && holds(*value)) return true;
    // Checked after the reading, so even a zero limit gets one look; a slow answer can carry the
    // call past the limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace krv::test
