// The route table through the real binary: status line, content type, the
// fixed headers in order, Content-Length and body of every row.
#include <gtest/gtest.h>

#include "http_fixture.h"

namespace krv::test {
namespace {

const std::string kHtml = "text/html; charset=utf-8";
const std::string kCss = "text/css; charset=utf-8";
const std::string kJs = "application/javascript; charset=utf-8";
const std::string kJson = "application/json; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";

std::string Source(const std::string& name) { return ReadFile(KRV_SOURCE_DIR "/src/html/" + name); }

struct Route {
  std::string method;
  std::string path;
  std::string status_line;
  std::string content_type;
  std::string body;
  std::vector<std::string> extra;
};

class RoutesTest : public HttpServerTest {};

TEST_F(RoutesTest, EveryRowOfTheTable) {
  StartServer();
  const std::string page = Source("index.html");
  ASSERT_FALSE(page.empty());
  const std::string not_allowed = "{\"ok\":false,\"error\":\"método não permitido\"}";
  const std::vector<Route> routes = {
      {"GET", "/", "HTTP/1.1 200 OK", kHtml, page, {}},
      {"HEAD", "/", "HTTP/1.1 200 OK", kHtml, page, {}},
      {"GET", "/index.html", "HTTP/1.1 200 OK", kHtml, page, {}},
      {"HEAD", "/index.html", "HTTP/1.1 200 OK", kHtml, page, {}},
      {"GET", "/contas", "HTTP/1.1 200 OK", kHtml, page, {}},
      {"HEAD", "/contas", "HTTP/1.1 200 OK", kHtml, page, {}},
      {"GET", "/static/style.css", "HTTP/1.1 200 OK", kCss, Source("style.css"), {}},
      {"GET", "/static/app.js", "HTTP/1.1 200 OK", kJs, Source("app.js"), {}},
      {"GET", "/healthz", "HTTP/1.1 200 OK", kJson,
       "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":0}", {}},
      {"GET", "/api/accounts", "HTTP/1.1 405 Method Not Allowed", kJson, not_allowed,
       {"Allow: POST"}},
      {"HEAD", "/api/accounts", "HTTP/1.1 405 Method Not Allowed", kJson, not_allowed,
       {"Allow: POST"}},
      {"DELETE", "/api/accounts", "HTTP/1.1 405 Method Not Allowed", kJson, not_allowed,
       {"Allow: POST"}},
      {"post", "/api/accounts", "HTTP/1.1 405 Method Not Allowed", kJson, not_allowed,
       {"Allow: POST"}},
      // HEAD is served for the pages only.
      {"HEAD", "/static/style.css", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"HEAD", "/static/app.js", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"HEAD", "/healthz", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"POST", "/", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"POST", "/healthz", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"DELETE", "/", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"get", "/", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"GET", "/?x=1", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"GET", "/static/app.js?v=2", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"GET", "/contas/", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"GET", "/%69ndex.html", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"GET", "/static/../healthz", "HTTP/1.1 404 Not Found", kText, "not found", {}},
      {"GET", "/favicon.ico", "HTTP/1.1 404 Not Found", kText, "not found", {}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    const HttpReply reply =
        Send(http_port, route.method + " " + route.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ExpectReply(reply, route.status_line, route.content_type, route.body, route.extra,
                route.method == "HEAD");
  }
}

TEST_F(RoutesTest, AnHttp10RequestIsAnsweredInHttp11) {
  StartServer();
  ExpectReply(Send(http_port, "GET /healthz HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK", kJson,
              "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":0}");
}

}  // namespace
}  // namespace krv::test
