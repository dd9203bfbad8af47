/*
 * Builds answers and turns them into the bytes to send. MakeResponse fills in the basic fields, a
 * caller may then add extra headers, and SerializeResponse joins status line, headers and body
 * into one string. JsonError makes the body text for JSON refusals.
 */
#include "http_server/http_response.h"

#include <utility>

namespace krv {

HttpResponse MakeResponse(std::int32_t status, std::string content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  response.content_security_policy = std::string(kDefaultContentSecurityPolicy);
  return response;
}

const char* ReasonPhrase(std::int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    // An unlisted status still gets a complete status line, such as "HTTP/1.1 503 Error".
    default: return "Error";
  }
}

std::string SerializeResponse(const HttpRequest& request, const HttpResponse& response) {
  std::string head;
  head.reserve(512 + response.content_security_policy.size() + response.extra_headers.size() +
               response.body.size());
  head += "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) +
          "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  // Counts the full body even for HEAD, whose answer carries the same headers but no body.
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head +=
      "Connection: close\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Permissions-Policy: camera=(), microphone=(), geolocation=()\r\n"
      "Content-Security-Policy: ";
  if (response.content_security_policy.empty()) {
    head += kDefaultContentSecurityPolicy;
  } else {
    head += response.content_security_policy;
  }
  head += "\r\n";
  // Inserted verbatim, so each header in it must bring its own line ending; the empty line added
  // next closes the head.
  head += response.extra_headers;
  head += "\r\n";

  if (request.method != "HEAD") head += response.body;
  return head;
}

std::string JsonError(std::string_view message) {
  std::string out = "{\"ok\":false,\"error\":\"";
  for (const char c : message) {
    // Where char is signed, bytes of multi-byte UTF-8 letters are negative and would pass the
    // control character test below, turning "é" into two spaces.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 32) {
      // JSON strings may not hold raw control characters, so a line break becomes a space.
      out += ' ';
    } else {
      out += c;
    }
  }
  out += "\"}";
  return out;
}

}  // namespace krv
