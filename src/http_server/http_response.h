// Responses as values and their bytes on the wire. Every response carries
// the same security headers in the same order and "Connection: close"; a
// HEAD request gets the head only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http_server/http_request.h"

namespace krv {

struct HttpResponse {
  std::int32_t status = 200;
  std::string content_type;
  std::string body;
  std::string extra_headers;            // complete lines, each ending in CR LF
  std::string content_security_policy;  // empty: kDefaultContentSecurityPolicy
};

inline constexpr std::string_view kDefaultContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// A response with the default policy set explicitly, as every response but
// a page file's carries it.
HttpResponse MakeResponse(std::int32_t status, std::string content_type, std::string body);

// "OK", "Not Found", ...; "Error" for codes without a phrase of their own.
const char* ReasonPhrase(std::int32_t status);

// The head and, unless the request's method is "HEAD", the body: every byte
// the connection is to carry back.
std::string SerializeResponse(const HttpRequest& request, const HttpResponse& response);

// {"ok":false,"error":"<message>"} with quotes and backslashes escaped and
// control bytes turned into spaces; UTF-8 passes unchanged.
std::string JsonError(std::string_view message);

}  // namespace krv
