// The route table: the web page, the built-in page, style sheet and script,
// the status document and the account API. Paths are compared byte for
// byte with the whole request target and methods case-sensitively. A new
// route is one row of the table and one handler.
#include <string_view>

#include "http_server/http_server.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kJsonType = "application/json; charset=utf-8";

enum MethodBits : unsigned { kGet = 1u, kHead = 2u, kPost = 4u };

unsigned MethodBit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "HEAD") return kHead;
  if (method == "POST") return kPost;
  return 0;
}

}  // namespace

HttpResponse HttpServer::Respond(const HttpRequest& request, const std::string& peer) {
  using Handler = HttpResponse (HttpServer::*)(const HttpRequest&, const std::string&);
  struct Route {
    std::string_view path;
    unsigned methods;
    // Other methods get 405 naming the allowed one, instead of 404.
    const char* allow;
    Handler handler;
  };
  static constexpr Route kRoutes[] = {
      {"/", kGet | kHead, nullptr, &HttpServer::ServePage},
      {"/index.html", kGet | kHead, nullptr, &HttpServer::ServePage},
      {"/contas", kGet | kHead, nullptr, &HttpServer::ServeBuiltInPage},
      {"/static/style.css", kGet, nullptr, &HttpServer::ServeStyles},
      {"/static/app.js", kGet, nullptr, &HttpServer::ServeScript},
      {"/healthz", kGet, nullptr, &HttpServer::ServeHealth},
      {"/api/accounts", kPost, "POST", &HttpServer::ServeAccountRequest},
  };
  for (const Route& route : kRoutes) {
    if (request.path != route.path) continue;
    if ((MethodBit(request.method) & route.methods) != 0) {
      return (this->*route.handler)(request, peer);
    }
    if (route.allow == nullptr) break;
    HttpResponse response = MakeResponse(405, kJsonType, JsonError("método não permitido"));
    response.extra_headers = std::string("Allow: ") + route.allow + "\r\n";
    return response;
  }
  return MakeResponse(404, "text/plain; charset=utf-8", "not found");
}

HttpResponse HttpServer::ServePage(const HttpRequest&, const std::string&) {
  // The file is read again for every request, so edits show at once; any
  // failure falls back to the built-in page.
  WebDocument document;
  std::string ignored;
  if (!web_file.empty() && LoadWebDocument(web_file, document, ignored)) {
    HttpResponse response = MakeResponse(200, kHtmlType, std::move(document.html));
    response.content_security_policy = std::move(document.content_security_policy);
    return response;
  }
  return MakeResponse(200, kHtmlType, WebIndexHtml());
}

HttpResponse HttpServer::ServeBuiltInPage(const HttpRequest&, const std::string&) {
  return MakeResponse(200, kHtmlType, WebIndexHtml());
}

HttpResponse HttpServer::ServeStyles(const HttpRequest&, const std::string&) {
  return MakeResponse(200, "text/css; charset=utf-8", WebStylesCss());
}

HttpResponse HttpServer::ServeScript(const HttpRequest&, const std::string&) {
  return MakeResponse(200, "application/javascript; charset=utf-8", WebAppJs());
}

HttpResponse HttpServer::ServeHealth(const HttpRequest&, const std::string&) {
  return MakeResponse(200, kJsonType,
                      "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":" +
                          std::to_string(account_store.Count()) + "}");
}

}  // namespace krv
