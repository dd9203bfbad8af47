// Reading one request per connection under fixed limits: a head of at most
// 8192 bytes, a Content-Length body of at most 4096 bytes, 3 seconds for
// each receive and each send, and 10 seconds in all for receiving the whole
// request, so a client that trickles bytes cannot hold the single HTTP
// thread (and a pending stop) for long. Faults are answered here with a
// short plain-text error; only complete requests reach the router.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include "http_server/http_response.h"
#include "http_server/http_server.h"

namespace krv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutSeconds = 3;
constexpr auto kRequestDeadline = std::chrono::seconds(10);
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 4096;
constexpr std::size_t kReceiveChunkBytes = 4096;
constexpr std::size_t kMaxContentLengthDigits = 10;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

enum class Received { Data, Closed, Failed };

// Receives up to one chunk and appends it. Waits no longer than the receive
// time-out, and no longer than what is left until the request's deadline;
// running out of either is a failure.
Received ReceiveChunk(int fd, std::string& buffer, Clock::time_point deadline) {
  char chunk[kReceiveChunkBytes] = {};
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Received::Failed;
    pollfd pfd{fd, POLLIN, 0};
    const int ready =
        ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kIoTimeoutSeconds * 1000LL)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Received::Failed;
    }
    if (ready == 0) return Received::Failed;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return Received::Data;
    }
    if (got == 0) return Received::Closed;
    if (errno != EINTR) return Received::Failed;
  }
}

void SendPlainError(int fd, const HttpRequest& request, std::int32_t status,
                    const char* text) {
  SendResponse(fd, request, MakeResponse(status, "text/plain; charset=utf-8", text));
}

bool IsTokenSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The next run of non-blank bytes at or after `pos`; empty when none is left.
std::string_view NextToken(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && IsTokenSpace(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !IsTokenSpace(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> SplitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = head.find('\n', start);
    std::string_view line =
        head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

// Fills method and path from the request line as far as it goes; false when
// it lacks a token or names another protocol version.
bool ParseRequestLine(std::string_view line, HttpRequest& request) {
  std::size_t pos = 0;
  request.method = std::string(NextToken(line, pos));
  request.path = std::string(NextToken(line, pos));
  const std::string_view version = NextToken(line, pos);
  if (request.method.empty() || request.path.empty() || version.empty()) return false;
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

bool ParseHeaderLine(std::string_view line, HttpRequest& request) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  return request.headers.emplace(std::move(name), std::string(value)).second;
}

enum class BodyLength { Ok, Bad, TooLarge };

BodyLength ReadContentLength(const HttpRequest& request, std::size_t& length) {
  length = 0;
  const auto it = request.headers.find("content-length");
  if (it == request.headers.end()) return BodyLength::Ok;
  const std::string& value = it->second;
  if (value.empty() || value.size() > kMaxContentLengthDigits) return BodyLength::Bad;
  std::uint64_t number = 0;  // ten digits always fit
  for (const char c : value) {
    if (c < '0' || c > '9') return BodyLength::Bad;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > kMaxBodyBytes) return BodyLength::TooLarge;
  length = static_cast<std::size_t>(number);
  return BodyLength::Ok;
}

}  // namespace

void HttpServer::HandleClient(int client, const std::string& peer) {
  const timeval io_timeout{kIoTimeoutSeconds, 0};
  (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &io_timeout, sizeof io_timeout);
  (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof io_timeout);
  const Clock::time_point deadline = Clock::now() + kRequestDeadline;

  // Errors found before the request line is read are answered with an
  // empty request record, so they always carry their body.
  const HttpRequest no_request;
  std::string buffer;
  std::size_t head_end = std::string::npos;
  std::size_t searched = 0;
  while (true) {
    head_end = buffer.find(kHeadEnd, searched);
    if (head_end != std::string::npos) break;
    if (buffer.size() > kMaxHeaderBytes - 1) {
      SendPlainError(client, no_request, 431, "headers too large");
      return;
    }
    // The terminator may straddle two receives.
    searched = buffer.size() < kHeadEnd.size() ? 0 : buffer.size() - (kHeadEnd.size() - 1);
    switch (ReceiveChunk(client, buffer, deadline)) {
      case Received::Data: break;
      case Received::Closed: SendPlainError(client, no_request, 400, "bad request"); return;
      case Received::Failed: SendPlainError(client, no_request, 408, "timeout"); return;
    }
  }
  if (head_end > kMaxHeaderBytes) {
    SendPlainError(client, no_request, 431, "headers too large");
    return;
  }
  // Data that begins with the terminator is not answered at all.
  if (head_end == 0) return;

  const std::string_view head(buffer.data(), head_end);
  const std::vector<std::string_view> lines = SplitLines(head);
  HttpRequest request;
  if (!ParseRequestLine(lines.front(), request)) {
    SendPlainError(client, request, 400, "bad request");
    return;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!ParseHeaderLine(lines[i], request)) {
      SendPlainError(client, request, 400, "bad request");
      return;
    }
  }
  if (request.headers.count("transfer-encoding") != 0) {
    SendPlainError(client, request, 400, "bad request");
    return;
  }
  std::size_t body_length = 0;
  switch (ReadContentLength(request, body_length)) {
    case BodyLength::Ok: break;
    case BodyLength::Bad: SendPlainError(client, request, 400, "bad request"); return;
    case BodyLength::TooLarge: SendPlainError(client, request, 413, "body too large"); return;
  }

  const std::size_t body_start = head_end + kHeadEnd.size();
  while (buffer.size() - body_start < body_length) {
    if (ReceiveChunk(client, buffer, deadline) != Received::Data) {
      SendPlainError(client, request, 408, "timeout");
      return;
    }
  }
  request.body = buffer.substr(body_start, body_length);
  HandleRequest(client, request, peer);
}

}  // namespace krv
