// Routes through the real binary; the route table row by row is tested in
// process (respond_test.cpp).
#include <gtest/gtest.h>

#include "http_fixture.h"

namespace krv::test {
namespace {

const std::string kJson = "application/json; charset=utf-8";

class RoutesTest : public HttpServerTest {};

TEST_F(RoutesTest, HeadGetsTheHeadOfGetAndNoBody) {
  StartServer();
  const std::string page = ReadFile(KRV_SOURCE_DIR "/src/html/index.html");
  ExpectReply(Send(http_port, "HEAD /contas HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK",
              "text/html; charset=utf-8", page, {}, true);
  ExpectReply(Send(http_port, "GET /contas HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK",
              "text/html; charset=utf-8", page);
}

TEST_F(RoutesTest, AnHttp10RequestIsAnsweredInHttp11) {
  StartServer();
  ExpectReply(Send(http_port, "GET /healthz HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK", kJson,
              "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":0}");
}

}  // namespace
}  // namespace krv::test
