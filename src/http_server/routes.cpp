// The route table: the web page, the built-in page, style sheet and script,
// the status document and the account API. Paths are compared byte for
// byte with the whole request target and methods case-sensitively.
#include <string_view>

#include "http_server/http_response.h"
#include "http_server/http_server.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kJsonType = "application/json; charset=utf-8";

}  // namespace

void HttpServer::HandleRequest(int client, const HttpRequest& request, const std::string& peer) {
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  const bool get = method == "GET";
  const bool get_or_head = get || method == "HEAD";

  if (get_or_head && (path == "/" || path == "/index.html")) {
    // The file is read again for every request, so edits show at once; any
    // failure falls back to the built-in page.
    HttpResponse response = MakeResponse(200, kHtmlType, "");
    WebDocument document;
    std::string ignored;
    if (!web_file.empty() && LoadWebDocument(web_file, document, ignored)) {
      response.body = std::move(document.html);
      response.content_security_policy = std::move(document.content_security_policy);
    } else {
      response.body = WebIndexHtml();
    }
    SendResponse(client, request, response);
  } else if (get_or_head && path == "/contas") {
    SendResponse(client, request, MakeResponse(200, kHtmlType, WebIndexHtml()));
  } else if (get && path == "/static/style.css") {
    SendResponse(client, request, MakeResponse(200, "text/css; charset=utf-8", WebStylesCss()));
  } else if (get && path == "/static/app.js") {
    SendResponse(client, request,
                 MakeResponse(200, "application/javascript; charset=utf-8", WebAppJs()));
  } else if (get && path == "/healthz") {
    SendResponse(client, request,
                 MakeResponse(200, kJsonType,
                         "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":" +
                             std::to_string(account_store.Count()) + "}"));
  } else if (path == "/api/accounts") {
    if (method == "POST") {
      HandleAccountRequest(client, request, peer);
    } else {
      HttpResponse response = MakeResponse(405, kJsonType, JsonError("método não permitido"));
      response.extra_headers = "Allow: POST\r\n";
      SendResponse(client, request, response);
    }
  } else {
    SendResponse(client, request, MakeResponse(404, "text/plain; charset=utf-8", "not found"));
  }
}

}  // namespace krv
