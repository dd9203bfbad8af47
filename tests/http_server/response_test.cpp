// The bytes of a response: the exact head, the policy header, extra lines,
// HEAD, and JSON error bodies.
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "http_server/http_response.h"

namespace krv {
namespace {

std::string Written(const HttpRequest& request, const HttpResponse& response) {
  return SerializeResponse(request, response);
}

// These sit between Content-Length and the policy header in the expected head. The test compares
// the whole response as one string, so a change in their order, spelling or line ends fails it as
// much as a missing line does.
const std::string kFixedLines =
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Permissions-Policy: camera=(), microphone=(), geolocation=()\r\n";

TEST(SerializeResponseTest, WritesTheHeadByteForByte) {
  HttpResponse response;
  response.status = 429;
  response.content_type = "application/json; charset=utf-8";
  response.body = "{\"ok\":false}";
  response.extra_headers = "Retry-After: 10\r\n";
  // Content-Length 12 is the byte count of {"ok":false}. The extra header brings its own line end
  // and comes after the policy, directly before the blank line that closes the head. The policy is
  // not set on the response, so this also checks the default.
  EXPECT_EQ(Written(HttpRequest{}, response),
            "HTTP/1.1 429 Too Many Requests\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 12\r\n" +
                kFixedLines + "Content-Security-Policy: " + test::kDefaultPolicy +
                "\r\n"
                "Retry-After: 10\r\n"
                "\r\n"
                "{\"ok\":false}");
  // The server's policy is held against a separate copy in the fixture and against its length, so
  // an edit to the policy has to be repeated in both places.
  EXPECT_EQ(kDefaultContentSecurityPolicy.size(), 158u);
  EXPECT_EQ(std::string(kDefaultContentSecurityPolicy), test::kDefaultPolicy);
}

TEST(SerializeResponseTest, ReasonPhrases) {
  // The last three rows have no phrase of their own: the number is still written as given and the
  // phrase falls back to "Error", so -1 gives "HTTP/1.1 -1 Error".
  const std::vector<std::pair<int, std::string>> phrases = {
      {200, "OK"},
      {201, "Created"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {418, "Error"},
      {302, "Error"},
      {-1, "Error"},
  };
  for (const auto& [status, phrase] : phrases) {
    HttpResponse response;
    response.status = status;
    const std::string text = Written(HttpRequest{}, response);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 " + std::to_string(status) + " " + phrase);
  }
}

TEST(SerializeResponseTest, PolicyEmptyBodyAndHead) {
  HttpResponse response;
  response.content_type = "text/html; charset=utf-8";
  response.content_security_policy = "default-src 'none'";
  const test::HttpReply empty = test::ParseReply(Written(HttpRequest{}, response));
  EXPECT_EQ(empty.Header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");

  response.body = "<p>page</p>";
  HttpRequest get;
  get.method = "GET";
  HttpRequest head;
  head.method = "HEAD";
  const std::string full = Written(get, response);
  const std::string head_only = Written(head, response);
  // The full response must equal the HEAD answer plus the body, so the two heads match byte for
  // byte. HEAD therefore still announces the 11 bytes of the page it leaves out.
  EXPECT_EQ(full, head_only + "<p>page</p>");
  EXPECT_NE(head_only.find("Content-Length: 11\r\n"), std::string::npos);
  // Only the exact method HEAD leaves the body out.
  HttpRequest lower;
  lower.method = "head";
  EXPECT_EQ(Written(lower, response), full);
}

TEST(JsonErrorTest, EscapesQuotesAndBackslashesAndBlanksControls) {
  EXPECT_EQ(JsonError("muitas tentativas; aguarde"),
            "{\"ok\":false,\"error\":\"muitas tentativas; aguarde\"}");
  // Bytes outside ASCII pass through unescaped.
  EXPECT_EQ(JsonError("método não permitido"),
            "{\"ok\":false,\"error\":\"método não permitido\"}");
  EXPECT_EQ(JsonError("a\"b\\c"), "{\"ok\":false,\"error\":\"a\\\"b\\\\c\"}");
  // The explicit length 9 keeps the NUL in the input; without it the string would end after "z".
  // Tab, newline, NUL and 0x1f each become one space, so nine characters go in and nine come out.
  EXPECT_EQ(JsonError(std::string("t\tn\nz\0x\x1f.", 9)),
            "{\"ok\":false,\"error\":\"t n z x .\"}");
  EXPECT_EQ(JsonError(""), "{\"ok\":false,\"error\":\"\"}");
}

}  // namespace
}  // namespace krv
