// POST /api/accounts: rate limit, content type, body, registration, in
// this order; the first step that fails decides the answer. The rate limit
// comes first so that every request costs a token, malformed ones included.
#include <string_view>

#include "accounts/json.h"
#include "http_server/http_response.h"
#include "http_server/http_server.h"

namespace krv {

namespace {

// The media type of a Content-Type value: lower case, parameters cut off,
// trailing spaces removed.
std::string MediaType(std::string value) {
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  const std::size_t semicolon = value.find(';');
  if (semicolon != std::string::npos) value.resize(semicolon);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

std::int32_t StatusOf(AccountError error) {
  switch (error) {
    case AccountError::NicknameTaken: return 409;
    case AccountError::InvalidData: return 400;
    default: return 500;
  }
}

}  // namespace

void HttpServer::HandleAccountRequest(int client, const HttpRequest& request,
                                      const std::string& peer) {
  std::string extra_headers;
  const auto answer = [&](std::int32_t status, std::string body) {
    HttpResponse response =
        MakeResponse(status, "application/json; charset=utf-8", std::move(body));
    response.extra_headers = extra_headers;
    SendResponse(client, request, response);
  };

  std::int32_t retry_after = 0;
  if (!AllowAccountRequest(peer, retry_after)) {
    extra_headers = "Retry-After: " + std::to_string(retry_after) + "\r\n";
    answer(429, JsonError("muitas tentativas; aguarde"));
    return;
  }

  const auto content_type = request.headers.find("content-type");
  if (MediaType(content_type == request.headers.end() ? "" : content_type->second) !=
      "application/json") {
    answer(415, JsonError("Content-Type application/json é obrigatório"));
    return;
  }

  JsonStringObject members;
  if (!ParseJsonStringObject(request.body, members) || members.size() != 2 ||
      members.count("apelido") == 0 || members.count("verifier") == 0) {
    answer(400, JsonError("envie somente apelido e verifier"));
    return;
  }

  AccountError error = AccountError::Ok;
  std::string message;
  if (account_store.Add(members["apelido"], members["verifier"], error, message)) {
    answer(201, "{\"ok\":true}");
    return;
  }
  answer(StatusOf(error), JsonError(message.empty() ? AccountErrorText(error) : message));
}

}  // namespace krv
