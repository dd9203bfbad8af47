// Parsing a request head: the request line, the header lines and the body
// length they announce. A pure function over the head's bytes; the reader
// that collects those bytes from a connection is request_reader.h.
//
// Header names must be tokens, so a blank or tab before the colon, a line
// starting with a blank (a folded continuation) and control bytes in a name
// are refused, and so is a CR that does not end a line: a proxy in front of
// this server could read such a head differently and smuggle a body past
// one of the two.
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
