// POST /api/accounts: rate limit, content type, body, the network's daily
// registration budget, registration, in this order; the first step that
// fails decides the answer. The rate limit
// comes first so that every request costs a token, malformed ones included.
// Behind a trusted proxy the rate limit charges the client the proxy names,
// and a request whose proxy names none is refused before any bucket is
// touched.
#include <string_view>

#include "accounts/json.h"
#include "http_server/client_address.h"
#include "http_server/forwarded_for.h"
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

HttpResponse HttpServer::ServeAccountRequest(const HttpRequest& request,
                                             const std::string& peer) {
  std::optional<ClientAddress> client = ParseClientAddress(peer);
  if (trusted_proxies.count(peer) != 0) {
    const auto forwarded = request.headers.find("x-forwarded-for");
    client = forwarded == request.headers.end() ? std::nullopt
                                                : LastForwardedAddress(forwarded->second);
    if (!client) return MakeResponse(400, "text/plain; charset=utf-8", "bad request");
  }
  // An IPv6 client is charged by its /64.
  const std::string bucket = client ? RateKey(*client) : peer;

  const auto json_answer = [](std::int32_t status, std::string body) {
    return MakeResponse(status, "application/json; charset=utf-8", std::move(body));
  };
  std::int32_t retry_after = 0;
  if (!AllowAccountRequest(bucket, retry_after)) {
    HttpResponse response = json_answer(429, JsonError("muitas tentativas; aguarde"));
    response.extra_headers = "Retry-After: " + std::to_string(retry_after) + "\r\n";
    return response;
  }

  const auto content_type = request.headers.find("content-type");
  if (MediaType(content_type == request.headers.end() ? "" : content_type->second) !=
      "application/json") {
    return json_answer(415, JsonError("Content-Type application/json é obrigatório"));
  }

  JsonStringObject members;
  if (!ParseJsonStringObject(request.body, members) || members.size() != 2 ||
      members.count("apelido") == 0 || members.count("verifier") == 0) {
    return json_answer(400, JsonError("envie somente apelido e verifier"));
  }

  // What every address of the client's network registered today counts
  // too, so that a crowd cannot fill the accounts file.
  const std::string network = client ? NetworkKey(*client) : peer;
  if (!AllowRegistrationFrom(network, retry_after)) {
    HttpResponse response = json_answer(
        429, JsonError("limite diário de cadastros desta rede atingido; tente mais tarde"));
    response.extra_headers = "Retry-After: " + std::to_string(retry_after) + "\r\n";
    return response;
  }

  AccountError error = AccountError::Ok;
  std::string message;
  if (account_store.Add(members["apelido"], members["verifier"], error, message)) {
    ChargeRegistrationTo(network);
    return json_answer(201, "{\"ok\":true}");
  }
  return json_answer(StatusOf(error),
                     JsonError(message.empty() ? AccountErrorText(error) : message));
}

}  // namespace krv
