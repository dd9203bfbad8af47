#include "http_server/request_head.h"

#include <cstdint>
#include <string>
#include <vector>

namespace krv {

namespace {

constexpr std::size_t kMaxContentLengthDigits = 10;

bool IsTokenSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The characters a header name may hold: letters, digits and
// !#$%&'*+-.^_`|~
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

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

// A CR anywhere but directly before an LF. A CR that ends the head is
// followed by the terminator's CR, so it is bare too.
bool HasBareCr(std::string_view head) {
  for (std::size_t at = head.find('\r'); at != std::string_view::npos;
       at = head.find('\r', at + 1)) {
    if (at + 1 == head.size() || head[at + 1] != '\n') return true;
  }
  return false;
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
    if (!IsTokenChar(c)) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  return request.headers.emplace(std::move(name), std::string(value)).second;
}

HeadVerdict ReadContentLength(const HttpRequest& request, std::size_t& length) {
  const auto it = request.headers.find("content-length");
  if (it == request.headers.end()) return HeadVerdict::Ok;
  const std::string& value = it->second;
  if (value.empty() || value.size() > kMaxContentLengthDigits) return HeadVerdict::BadRequest;
  std::uint64_t number = 0;  // ten digits always fit
  for (const char c : value) {
    if (c < '0' || c > '9') return HeadVerdict::BadRequest;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > kMaxBodyBytes) return HeadVerdict::BodyTooLarge;
  length = static_cast<std::size_t>(number);
  return HeadVerdict::Ok;
}

}  // namespace

HeadVerdict ParseRequestHead(std::string_view head, HttpRequest& request,
                             std::size_t& body_length) {
  body_length = 0;
  if (head.empty()) return HeadVerdict::NoAnswer;
  const std::vector<std::string_view> lines = SplitLines(head);
  // The request line is read first even when the head is refused for a
  // bare CR, so that a HEAD request's error still comes without a body.
  if (!ParseRequestLine(lines.front(), request) || HasBareCr(head)) {
    return HeadVerdict::BadRequest;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!ParseHeaderLine(lines[i], request)) return HeadVerdict::BadRequest;
  }
  if (request.headers.count("transfer-encoding") != 0) return HeadVerdict::BadRequest;
  return ReadContentLength(request, body_length);
}

}  // namespace krv
