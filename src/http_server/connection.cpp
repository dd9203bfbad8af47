#include "http_server/connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace krv {

namespace {

// Shuts the writing side down and starts reading what the client still
// sends, when it may send any; otherwise the connection is done.
ConnectionStep FinishAnswer(HttpConnection& connection, HttpClock::time_point now) {
  int unread = 0;
  const bool input_left = ::ioctl(connection.fd, FIONREAD, &unread) == 0 && unread > 0;
  if (!connection.may_be_sending && !input_left) return ConnectionStep::Done;
  if (::shutdown(connection.fd, SHUT_WR) != 0) return ConnectionStep::Done;
  connection.phase = ConnectionPhase::Lingering;
  connection.phase_deadline = now + kLingerLimit;
  connection.silence_deadline = connection.phase_deadline;
  return ConnectionStep::Pending;
}

// Writes what the socket takes without waiting. Once every byte went out
// the answer is finished; a socket that fails ends the connection (a peer
// gone stops the answer silently).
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
  return FinishAnswer(connection, now);
}

// Reads and drops what the client sends after its answer; done once it
// closes its side, fails, or has sent more than the bound.
ConnectionStep Linger(HttpConnection& connection) {
  char chunk[16384];
  while (true) {
    const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ConnectionStep::Pending;
    if (got <= 0) return ConnectionStep::Done;
    connection.lingered_bytes += static_cast<std::size_t>(got);
    if (connection.lingered_bytes > kLingerBytes) return ConnectionStep::Done;
  }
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
  connection.last_heard = now;
  HttpResponse answer;
  switch (FeedRequestBytes(reader, std::string_view(chunk, static_cast<std::size_t>(got)),
                           answer)) {
    case ReadStatus::NeedMore: return ConnectionStep::Pending;
    case ReadStatus::Complete: return ConnectionStep::RequestReady;
    case ReadStatus::Answer:
      // Refused in the middle of its request: the rest may be on its way.
      connection.may_be_sending = true;
      return QueueAnswer(connection, reader.request, answer, now);
    case ReadStatus::NoAnswer: return ConnectionStep::Done;
  }
  return ConnectionStep::Done;
}

}  // namespace

HttpConnection OpenConnection(int fd, std::string peer, HttpClock::time_point now) {
  HttpConnection connection;
  connection.fd = fd;
  connection.peer = std::move(peer);
  connection.last_heard = now;
  connection.accepted_at = now;
  connection.phase_deadline = now + kPhaseDeadline;
  connection.silence_deadline = now + kIoSilenceLimit;
  return connection;
}

short WantedEvents(const HttpConnection& connection) {
  return connection.phase == ConnectionPhase::Writing ? POLLOUT : POLLIN;
}

HttpClock::time_point NextDue(const HttpConnection& connection) {
  return std::min(connection.phase_deadline, connection.silence_deadline);
}

ConnectionStep ServiceConnection(HttpConnection& connection, short revents,
                                 HttpClock::time_point now) {
  if (revents == 0) return ConnectionStep::Pending;
  // Errors and hang-ups surface as the result of the next receive or send.
  switch (connection.phase) {
    case ConnectionPhase::Reading: return Receive(connection, now);
    case ConnectionPhase::Writing: return SendPending(connection, now);
    case ConnectionPhase::Lingering: return Linger(connection);
  }
  return ConnectionStep::Done;
}

ConnectionStep CheckTimers(HttpConnection& connection, HttpClock::time_point now) {
  if (now < NextDue(connection)) return ConnectionStep::Pending;
  if (connection.phase != ConnectionPhase::Reading) return ConnectionStep::Done;
  return QueueAnswer(connection, connection.reader.request,
                     AnswerUnfinished(connection.reader, false), now);
}

ConnectionStep QueueAnswer(HttpConnection& connection, const HttpRequest& request,
                           const HttpResponse& response, HttpClock::time_point now) {
  connection.phase = ConnectionPhase::Writing;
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
