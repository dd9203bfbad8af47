#include "http_server/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace krv {

namespace {

// Writes what the socket takes without waiting. Done once every byte went
// out or the socket failed (a peer gone stops the answer silently).
ConnectionStep SendPending(HttpConnection& connection, HttpClock::time_point now) {
  while (connection.output_sent < connection.output.size()) {
    const ssize_t n = ::send(connection.fd, connection.output.data() + connection.output_sent,
                             connection.output.size() - connection.output_sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      connection.output_sent += static_cast<std::size_t>(n);
      connection.silence_deadline = now + kIoSilenceLimit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ConnectionStep::Pending;
    return ConnectionStep::Done;
  }
  return ConnectionStep::Done;
}

ConnectionStep Receive(HttpConnection& connection, HttpClock::time_point now) {
  char chunk[kReceiveChunkBytes];
  ssize_t got = 0;
  do {
    got = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ConnectionStep::Pending;

  RequestReader& reader = connection.reader;
  if (got <= 0) {
    return QueueAnswer(connection, reader.request, AnswerUnfinished(reader, got == 0), now);
  }
  connection.silence_deadline = now + kIoSilenceLimit;
  HttpResponse answer;
  switch (FeedRequestBytes(reader, std::string_view(chunk, static_cast<std::size_t>(got)),
                           answer)) {
    case ReadStatus::NeedMore: return ConnectionStep::Pending;
    case ReadStatus::Complete: return ConnectionStep::RequestReady;
    case ReadStatus::Answer: return QueueAnswer(connection, reader.request, answer, now);
    case ReadStatus::NoAnswer: return ConnectionStep::Done;
  }
  return ConnectionStep::Done;
}

}  // namespace

HttpConnection OpenConnection(int fd, std::uint32_t address, std::string peer,
                              HttpClock::time_point now) {
  HttpConnection connection;
  connection.fd = fd;
  connection.address = address;
  connection.peer = std::move(peer);
  connection.phase_deadline = now + kPhaseDeadline;
  connection.silence_deadline = now + kIoSilenceLimit;
  return connection;
}

short WantedEvents(const HttpConnection& connection) {
  return connection.writing ? POLLOUT : POLLIN;
}

HttpClock::time_point NextDue(const HttpConnection& connection) {
  return std::min(connection.phase_deadline, connection.silence_deadline);
}

ConnectionStep ServiceConnection(HttpConnection& connection, short revents,
                                 HttpClock::time_point now) {
  if (revents == 0) return ConnectionStep::Pending;
  // Errors and hang-ups surface as the result of the next receive or send.
  return connection.writing ? SendPending(connection, now) : Receive(connection, now);
}

ConnectionStep CheckTimers(HttpConnection& connection, HttpClock::time_point now) {
  if (now < NextDue(connection)) return ConnectionStep::Pending;
  if (connection.writing) return ConnectionStep::Done;
  return QueueAnswer(connection, connection.reader.request,
                     AnswerUnfinished(connection.reader, false), now);
}

ConnectionStep QueueAnswer(HttpConnection& connection, const HttpRequest& request,
                           const HttpResponse& response, HttpClock::time_point now) {
  connection.writing = true;
  connection.answer_status = response.status;
  connection.output = SerializeResponse(request, response);
  connection.output_sent = 0;
  connection.phase_deadline = now + kPhaseDeadline;
  connection.silence_deadline = now + kIoSilenceLimit;
  // The request is answered; what it held is not needed any more.
  connection.reader = RequestReader{};
  return SendPending(connection, now);
}

}  // namespace krv
