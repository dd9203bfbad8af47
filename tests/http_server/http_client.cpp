/*
 * Opens a loopback TCP connection, writes the chunks of an exchange and collects the answer into
 * one string, which is split into its parts only after the socket is closed. Sending and reading
 * share that string and an open flag: reads during the pauses between chunks can end the sending
 * early. A failed connection and a server that closes without a byte both come back as a reply
 * with no head, so callers tell them apart by other means, such as the sent count.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace krv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is available within `wait`; false once the server has closed.
bool Drain(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd pfd{fd, POLLIN, 0};
  // A timeout or a failed poll counts as still open, so the callers' loops need their own time
  // limit.
  if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return true;
  char chunk[8192];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got > 0) {
    into.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  // Zero bytes is the server's orderly close and gives false, as does a reset; only a read that
  // would block or was interrupted leaves the connection open.
  return got < 0 && (errno == EAGAIN || errno == EINTR);
}

}  // namespace

int Connect(std::uint16_t port, const std::string& source) {
  // An IPv6 source speaks to ::1, an IPv4 one to 127.0.0.1.
  const bool ipv6 = source.find(':') != std::string::npos;
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zeroed storage leaves the local port at 0, so the system picks a free one at bind.
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (ipv6) {
    auto& from = reinterpret_cast<sockaddr_in6&>(local);
    auto& to = reinterpret_cast<sockaddr_in6&>(remote);
    from.sin6_family = to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto& from = reinterpret_cast<sockaddr_in&>(local);
    auto& to = reinterpret_cast<sockaddr_in&>(remote);
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

std::vector<std::string> HttpReply::HeaderLines() const {
  std::vector<std::string> lines;
  for (const auto& [key, value] : headers) lines.push_back(key + ": " + value);
  return lines;
}

HttpReply ParseReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  // In "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" the head ends at 21 and the body starts at 25. Without
  // the empty line only the raw bytes are filled in.
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  reply.has_head = true;
  reply.body = raw.substr(head_end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos < head_end) {
    std::size_t end = raw.find("\r\n", pos);
    if (end > head_end) end = head_end;
    const std::string line = raw.substr(pos, end - pos);
    pos = end + 2;
    if (first) {
      reply.status_line = line;
      first = false;
      continue;
    }
    // The first ": " splits the line, so "A: b: c" has the value "b: c".
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      reply.headers.emplace_back(line, "");
    } else {
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return reply;
}

HttpReply Send(std::uint16_t port, const Exchange& exchange, int* sent_chunks) {
  if (sent_chunks != nullptr) *sent_chunks = 0;
  const int fd = Connect(port, exchange.source);
  if (fd < 0) return HttpReply{};
  const auto deadline = Clock::now() + exchange.limit;
  std::string raw;
  bool open = true;
  for (std::size_t i = 0; i < exchange.chunks.size() && open; ++i) {
    if (i > 0) {
      // Keep reading while pausing, so that an early answer is noticed.
      const auto resume = Clock::now() + exchange.gap;
      while (open && Clock::now() < resume) {
        open = Drain(fd, raw, std::chrono::milliseconds(10));
      }
      // Any answer stops the sending, but the loop after it still reads the rest.
      if (!open || !raw.empty()) break;
    }
    const std::string& chunk = exchange.chunks[i];
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the test process.
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
      break;
    }
    if (sent_chunks != nullptr) ++*sent_chunks;
  }
  // Only the sending half closes, so the answer can still be read.
  if (exchange.close_after) ::shutdown(fd, SHUT_WR);
  while (open && Clock::now() < deadline) open = Drain(fd, raw, std::chrono::milliseconds(50));
  ::close(fd);
  return ParseReply(raw);
}

HttpReply Send(std::uint16_t port, const std::string& request, const std::string& source) {
  Exchange exchange;
  exchange.chunks = {request};
  exchange.source = source;
  return Send(port, exchange);
}

bool CanConnect(std::uint16_t port) {
  const int fd = Connect(port, "127.0.0.1");
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace krv::test
