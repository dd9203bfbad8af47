// Reading requests through the real binary: size limits, malformed heads,
// Content-Length, time-outs and the 10-second deadline of one connection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_fixture.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kText = "text/plain; charset=utf-8";
const std::string kHealth = "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":0}";

void ExpectBadRequest(const HttpReply& reply, bool head_only = false) {
  ExpectReply(reply, "HTTP/1.1 400 Bad Request", kText, "bad request", {}, head_only);
}

void ExpectTimeout(const HttpReply& reply) {
  ExpectReply(reply, "HTTP/1.1 408 Request Timeout", kText, "timeout");
}

void ExpectHealth(const HttpReply& reply) {
  ExpectReply(reply, "HTTP/1.1 200 OK", "application/json; charset=utf-8", kHealth);
}

// A GET of /healthz whose head is exactly `size` bytes (terminator excluded).
std::string HealthRequestWithHead(std::size_t size) {
  std::string head = "GET /healthz HTTP/1.1\r\nX-Pad: ";
  head.append(size - head.size(), 'a');
  return head + "\r\n\r\n";
}

class RequestReadingTest : public HttpServerTest {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(RequestReadingTest, HeadsUpTo8192BytesAreRead) {
  ExpectHealth(Send(http_port, HealthRequestWithHead(8000)));
  ExpectHealth(Send(http_port, "GET /healthz HTTP/1.1\r\n\r\n"));
}

TEST_F(RequestReadingTest, OversizedHeadsGet431) {
  const std::string too_large = "headers too large";
  const std::string status = "HTTP/1.1 431 Request Header Fields Too Large";
  // The terminator found past offset 8192.
  ExpectReply(Send(http_port, HealthRequestWithHead(8193)), status, kText, too_large);
  ExpectReply(Send(http_port, HealthRequestWithHead(12000)), status, kText, too_large);
  // 9000 bytes and no terminator: answered at once, the connection kept
  // open by the client.
  Exchange endless;
  endless.chunks = {"GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a')};
  // Waiting for more data would end in the 3-second receive time-out and
  // a 408; the 431 shows the server answered on what it had.
  endless.limit = seconds(10);
  ExpectReply(Send(http_port, endless), status, kText, too_large);
  // A HEAD is answered with the body too: the request line was never read.
  ExpectReply(Send(http_port, "HEAD / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a')), status,
              kText, too_large);
}

TEST_F(RequestReadingTest, MalformedHeadsGet400) {
  const std::vector<std::string> requests = {
      "GET /\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "GET / HTTP/1.1x\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\n: starts with a colon\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Type: a\r\ncontent-type: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\ntransfer-encoding:\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 00000000005\r\n\r\nhello",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      // A bare LF inside the head leaves an empty header line.
      "GET / HTTP/1.1\nHost: x\n\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    ExpectBadRequest(Send(http_port, request));
  }
}

TEST_F(RequestReadingTest, LenientHeaderForms) {
  // Extra request-line tokens are ignored; blanks around values go; a name
  // with only a colon is an empty value; tabs separate tokens.
  ExpectHealth(Send(http_port, "GET /healthz HTTP/1.1 extra tokens\r\n\r\n"));
  ExpectHealth(Send(http_port, "GET\t/healthz  HTTP/1.0\r\nX-Empty:\r\nHost: \t x \t\r\n\r\n"));
  // Every token character in a name; anything at all in a value but CR.
  ExpectHealth(Send(http_port,
                    "GET /healthz HTTP/1.1\r\nX-Ok_!#$%&'*+-.^`|~09: v\r\n"
                    "X-Value: a:b \"c\" \x01\x7f\xc3\xa4 \t d\r\n\r\n"));
  // Content-Length within limits, blanks trimmed, leading zeros allowed;
  // the body is read whole before the request is routed.
  ExpectHealth(Send(http_port, "GET /healthz HTTP/1.1\r\nContent-Length:  5 \r\n\r\nhello"));
  ExpectHealth(Send(http_port, "GET /healthz HTTP/1.1\r\nContent-Length: 0000000005\r\n\r\nhello"));
  ExpectHealth(Send(http_port, "GET /healthz HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" +
                                   std::string(4096, 'b')));
}

// Heads that a proxy in front of the server could read differently from
// it: a header name that is not a token (a blank or tab before the colon, a
// folded line, control or other bytes) and a CR that does not end a line.
// A registration carried by such a head creates no account.
TEST_F(RequestReadingTest, HeadsAProxyCouldReadDifferentlyGet400) {
  const std::string body =
      "{\"apelido\":\"smuggler\",\"verifier\":\"" + std::string(64, 'a') + "\"}";
  const std::string length = "Content-Length: " + std::to_string(body.size());
  const std::string post = "POST /api/accounts HTTP/1.1\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"blank before the colon", post + "Content-Length : " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body},
      {"tab before the colon", post + "Content-Length\t: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body},
      {"blank before the colon of Transfer-Encoding",
       post + "Transfer-Encoding : chunked\r\n" + length + "\r\n\r\n" + body},
      {"folded line", post + length + "\r\nX-Note: a\r\n b\r\n\r\n" + body},
      {"folded line with a tab", post + length + "\r\nX-Note: a\r\n\tb\r\n\r\n" + body},
      {"folded Transfer-Encoding",
       post + length + "\r\nX-Note: a\r\n Transfer-Encoding: x\r\n\r\n" + body},
      {"folded Content-Length", post + " " + length + "\r\n\r\n" + body},
      {"NUL in a name", post + length + "\r\nX-A" + std::string(1, '\0') + ": b\r\n\r\n" + body},
      {"CR in a name", post + length + "\r\nX\rY: b\r\n\r\n" + body},
      {"CR in a value", post + length + "\r\nX-A: b\rc\r\n\r\n" + body},
      {"CR before a line's CR LF", post + "X-A: b\r\r\n" + length + "\r\n\r\n" + body},
      {"CR in the request line",
       "POST /api/accounts\rHTTP/1.1\r\nContent-Type: application/json\r\n" + length +
           "\r\n\r\n" + body},
      {"CR ending the head", post + length + "\r\r\n\r\n" + body},
      {"brackets in a name", post + length + "\r\nX[1]: b\r\n\r\n" + body},
      {"quote in a name", post + length + "\r\nX\"A: b\r\n\r\n" + body},
      {"at sign in a name", post + length + "\r\nX@A: b\r\n\r\n" + body},
      {"slash in a name", post + length + "\r\nX/A: b\r\n\r\n" + body},
      {"UTF-8 in a name", post + length + "\r\nX-\xc3\xa4: b\r\n\r\n" + body},
      {"DEL in a name", post + length + "\r\nX\x7f: b\r\n\r\n" + body},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectBadRequest(Send(http_port, c.request, "127.0.9." + std::to_string(++n)));
  }
  // A HEAD request line was read: the error comes without its body.
  ExpectBadRequest(Send(http_port, "HEAD / HTTP/1.1\r\nX A: b\r\n\r\n"), true);
  ExpectBadRequest(Send(http_port, "HEAD / HTTP/1.1\r\nX: a\rb\r\n\r\n"), true);

  ExpectHealth(Get("/healthz"));
  const HttpReply created = Send(http_port, post + length + "\r\n\r\n" + body, "127.0.9.100");
  EXPECT_EQ(created.status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(Get("/healthz").body, "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":1}");
}

TEST_F(RequestReadingTest, BodiesOver4096BytesGet413) {
  const std::string status = "HTTP/1.1 413 Payload Too Large";
  ExpectReply(Send(http_port, "POST /api/accounts HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"),
              status, kText, "body too large");
  ExpectReply(Send(http_port, "POST / HTTP/1.1\r\nContent-Length: 9999999999\r\n\r\n"), status,
              kText, "body too large");
  // A HEAD request line was read: the error comes without its body.
  ExpectReply(Send(http_port, "HEAD / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"), status, kText,
              "body too large", {}, true);
}

TEST_F(RequestReadingTest, HeadErrorsOfAHeadRequestCarryNoBody) {
  ExpectBadRequest(Send(http_port, "HEAD / HTTP/2.0\r\n\r\n"), true);
  ExpectBadRequest(Send(http_port, "HEAD /\r\n\r\n"), true);
  ExpectBadRequest(Send(http_port, "HEAD / HTTP/1.1\r\nbad\r\n\r\n"), true);
}

TEST_F(RequestReadingTest, AnEmptyHeadIsNotAnswered) {
  const HttpReply reply = Send(http_port, "\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.raw, "");
  ExpectHealth(Get("/healthz"));  // and the server goes on
}

TEST_F(RequestReadingTest, APeerThatClosesEarly) {
  // Before the head is complete: 400. Before the body is complete: 408.
  Exchange head;
  head.chunks = {"GET /healthz HTTP/1.1\r\nHost: x\r\n"};
  head.close_after = true;
  ExpectBadRequest(Send(http_port, head));
  Exchange body;
  body.chunks = {"POST /api/accounts HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"};
  body.close_after = true;
  ExpectTimeout(Send(http_port, body));
}

TEST_F(RequestReadingTest, OnlyOneRequestPerConnection) {
  const HttpReply reply =
      Send(http_port,
           "GET /healthz HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /healthz HTTP/1.1\r\n\r\n");
  ExpectHealth(reply);
}

TEST_F(RequestReadingTest, ARequestSplitOverManySends) {
  Exchange split;
  split.chunks = {"GE", "T /heal", "thz HTTP/1.1\r", "\nHost: x\r\n", "\r", "\n"};
  split.gap = milliseconds(30);
  ExpectHealth(Send(http_port, split));
}

TEST_F(RequestReadingTest, SilenceGets408AfterThreeSeconds) {
  Exchange silent_head;
  silent_head.chunks = {"GET /healthz HTTP/1.1\r\n"};
  ExpectTimeout(Send(http_port, silent_head));
  // Lines ending in a bare LF never complete a head.
  Exchange bare_lf;
  bare_lf.chunks = {"GET /healthz HTTP/1.1\nHost: x\n\n"};
  ExpectTimeout(Send(http_port, bare_lf));
}

TEST_F(RequestReadingTest, SilenceInTheBodyGets408) {
  Exchange silent_body;
  silent_body.chunks = {"POST /api/accounts HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"};
  const HttpReply reply = Send(http_port, silent_body);
  ExpectTimeout(reply);
}

// A client that keeps sending, a byte every two seconds, never runs into
// the per-receive time-out; the connection's deadline answers it 408 after
// ten seconds, and the next client is served.
TEST_F(RequestReadingTest, ASlowClientIsCutOffByTheDeadline) {
  Exchange slow;
  const std::string request = "GET /healthz HTTP/1.1\r\n\r\n";
  for (const char c : request) slow.chunks.emplace_back(1, c);
  slow.gap = milliseconds(2000);
  slow.limit = seconds(30);

  HttpReply waiting;
  std::thread second([&] {
    std::this_thread::sleep_for(milliseconds(500));
    waiting = Get("/healthz");
  });
  int sent = 0;
  const auto start = Clock::now();
  const HttpReply reply = Send(http_port, slow, &sent);
  const auto took = Clock::now() - start;
  second.join();

  ExpectTimeout(reply);
  EXPECT_LT(sent, static_cast<int>(request.size()));
  EXPECT_GE(took, milliseconds(9500));
  ExpectHealth(waiting);
}

// The deadline also covers the body.
TEST_F(RequestReadingTest, ASlowBodyIsCutOffByTheDeadline) {
  Exchange slow;
  slow.chunks = {"POST /api/accounts HTTP/1.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 40\r\n\r\n"};
  for (int i = 0; i < 40; ++i) slow.chunks.emplace_back("x");
  slow.gap = milliseconds(2000);
  slow.limit = seconds(30);
  int sent = 0;
  ExpectTimeout(Send(http_port, slow, &sent));
  EXPECT_LT(sent, 10);
}

}  // namespace
}  // namespace krv::test
