// Collecting one request from the bytes a connection delivers, under fixed
// size limits: the head's terminator (CR LF CR LF) at offset 8192 at the
// latest, and a Content-Length body of at most 4096 bytes. One connection
// carries one request; bytes after its body are ignored.
//
// Pure: no socket and no clock. The caller feeds each receive (at most
// kReceiveChunkBytes, so the head limit is checked after every chunk as the
// limits are defined), applies the time limits itself, and writes the
// answer it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http_server/http_request.h"
#include "http_server/http_response.h"

namespace krv {

inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::size_t kReceiveChunkBytes = 4096;

struct RequestReader {
  std::string received;
  std::size_t searched = 0;  // the terminator search resumes here
  bool head_read = false;
  std::size_t body_start = 0;
  std::size_t body_length = 0;
  // Being built; complete once a feed returns Complete. Error answers are
  // written against it, so a HEAD request line gets them without a body.
  HttpRequest request;
};

enum class ReadStatus {
  NeedMore,  // feed the next receive
  Complete,  // `request` is ready to be routed
  Answer,    // refused: write `answer` and close
  NoAnswer,  // close without writing anything
};

// Appends one received chunk and reads as far as the bytes allow. Must not
// be called again after anything but NeedMore.
ReadStatus FeedRequestBytes(RequestReader& reader, std::string_view chunk, HttpResponse& answer);

// The answer to a request that stopped short: the peer closed its side
// (`peer_closed`), or it went silent or ran out of time.
HttpResponse AnswerUnfinished(const RequestReader& reader, bool peer_closed);

}  // namespace krv
