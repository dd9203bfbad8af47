// Parsing a request head: the request line, the header lines and the body
// length they announce. A pure function over the head's bytes; the reader
// that collects those bytes from a connection is request_reader.h.
#pragma once

#include <cstddef>
#include <string_view>

#include "http_server/http_request.h"

namespace krv {

enum class HeadVerdict {
  Ok,            // method, path and headers filled; body length set
  NoAnswer,      // an empty head: the connection is closed unanswered
  BadRequest,    // 400 "bad request"
  BodyTooLarge,  // 413 "body too large"
};

inline constexpr std::size_t kMaxBodyBytes = 4096;

// `head` is everything before the first CR LF CR LF. On any verdict but
// NoAnswer, `request.method` holds what the request line supplied (it
// decides whether an error answer carries its body).
HeadVerdict ParseRequestHead(std::string_view head, HttpRequest& request,
                             std::size_t& body_length);

}  // namespace krv
