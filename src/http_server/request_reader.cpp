#include "http_server/request_reader.h"

#include "http_server/request_head.h"

namespace krv {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

HttpResponse PlainError(std::int32_t status, const char* text) {
  return MakeResponse(status, "text/plain; charset=utf-8", text);
}

ReadStatus TakeBodyIfComplete(RequestReader& reader) {
  if (reader.received.size() - reader.body_start < reader.body_length) {
    return ReadStatus::NeedMore;
  }
  reader.request.body = reader.received.substr(reader.body_start, reader.body_length);
  return ReadStatus::Complete;
}

}  // namespace

ReadStatus FeedRequestBytes(RequestReader& reader, std::string_view chunk,
                            HttpResponse& answer) {
  reader.received.append(chunk);
  if (reader.head_read) return TakeBodyIfComplete(reader);

  const std::size_t head_end = reader.received.find(kHeadEnd, reader.searched);
  if (head_end == std::string::npos) {
    if (reader.received.size() > kMaxHeaderBytes - 1) {
      answer = PlainError(431, "headers too large");
      return ReadStatus::Answer;
    }
    // The terminator may straddle two receives.
    reader.searched = reader.received.size() < kHeadEnd.size()
                          ? 0
                          : reader.received.size() - (kHeadEnd.size() - 1);
    return ReadStatus::NeedMore;
  }
  // A receive may carry the buffer past the limit along with the
  // terminator; only where the terminator lies counts.
  if (head_end > kMaxHeaderBytes) {
    answer = PlainError(431, "headers too large");
    return ReadStatus::Answer;
  }

  const std::string_view head(reader.received.data(), head_end);
  switch (ParseRequestHead(head, reader.request, reader.body_length)) {
    case HeadVerdict::Ok: break;
    case HeadVerdict::NoAnswer: return ReadStatus::NoAnswer;
    case HeadVerdict::BadRequest:
      answer = PlainError(400, "bad request");
      return ReadStatus::Answer;
    case HeadVerdict::BodyTooLarge:
      answer = PlainError(413, "body too large");
      return ReadStatus::Answer;
  }
  reader.head_read = true;
  reader.body_start = head_end + kHeadEnd.size();
  return TakeBodyIfComplete(reader);
}

HttpResponse AnswerUnfinished(const RequestReader& reader, bool peer_closed) {
  // A peer that closes mid-head sent a broken request; one that closes
  // mid-body is treated as a body that never came.
  if (peer_closed && !reader.head_read) return PlainError(400, "bad request");
  return PlainError(408, "timeout");
}

}  // namespace krv
