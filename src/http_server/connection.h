// One client connection of the HTTP service as a state machine: it reads
// one request, then writes one answer, then is done. Each of the two phases
// allows 3 seconds without progress and 10 seconds in all, so no client can
// hold its slot, or the thread, for longer; a read phase that runs out is
// answered 408 "timeout", a write phase that runs out is simply closed.
//
// An answer written while the client may still be sending (a refusal of a
// request not read whole, or unread bytes left in the socket) ends in a
// lingering close: the writing side is shut down, so the client sees the
// answer end, and what the client still sends is read and thrown away, at
// most 1 MiB and 2 seconds, until it closes its side. Closing at once with
// unread input would make the kernel reset the connection, which can
// destroy the answer before the client has read it.
//
// The socket must be non-blocking. Time is passed in; the socket is the
// only outside thing touched, and SendPending is the only place in the
// service that writes to one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "http_server/http_request.h"
#include "http_server/http_response.h"
#include "http_server/request_reader.h"

namespace krv {

using HttpClock = std::chrono::steady_clock;

inline constexpr auto kIoSilenceLimit = std::chrono::seconds(3);
inline constexpr auto kPhaseDeadline = std::chrono::seconds(10);
inline constexpr auto kLingerLimit = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = std::size_t{1} << 20;

enum class ConnectionPhase {
  Reading,   // the request is still coming
  Writing,   // the answer is going out
  Lingering  // answered; reading what the client still sends, to drop it
};

struct HttpConnection {
  int fd = -1;
  std::string peer;  // the client's address as text
  // What the per-address and per-subnet caps count the connection under;
  // empty for a trusted proxy, which only the overall cap holds.
  std::string host_key;
  std::string network_key;
  RequestReader reader;
  ConnectionPhase phase = ConnectionPhase::Reading;
  // Accepted, or last received bytes: how long the client has been silent.
  HttpClock::time_point last_heard;
  HttpClock::time_point accepted_at;
  // Its address had a connection displaced unanswered a moment ago: it
  // gets no newcomer's grace (displacement.h).
  bool returning = false;
  // False until the service loop has looked at the socket once: until then
  // the client has had no chance to deliver its request, so it is not
  // displaced (a burst of newcomers must not displace each other unread).
  bool seen_by_poll = false;
  // The answer was given before the request was read whole, and the client
  // had not closed its side: it may still be sending.
  bool may_be_sending = false;
  std::int32_t answer_status = 0;  // the answer's status, once writing
  std::string output;              // the answer's bytes
  std::size_t output_sent = 0;
  std::size_t lingered_bytes = 0;
  HttpClock::time_point phase_deadline;
  HttpClock::time_point silence_deadline;
};

enum class ConnectionStep {
  Pending,       // wait for the socket or a timer
  RequestReady,  // reader.request is complete: route it and QueueAnswer
  Done,          // close the connection
};

// Starts the read phase of a freshly accepted connection.
HttpConnection OpenConnection(int fd, std::string peer, HttpClock::time_point now);

// The poll events the connection waits for in its current phase.
short WantedEvents(const HttpConnection& connection);

// The earliest time at which CheckTimers has something to do.
HttpClock::time_point NextDue(const HttpConnection& connection);

// Reacts to what poll reported for the connection's socket.
ConnectionStep ServiceConnection(HttpConnection& connection, short revents,
                                 HttpClock::time_point now);

// Ends a phase that ran out of time.
ConnectionStep CheckTimers(HttpConnection& connection, HttpClock::time_point now);

// Switches to the write phase with the answer to `request` and writes as
// much of it as the socket takes at once.
ConnectionStep QueueAnswer(HttpConnection& connection, const HttpRequest& request,
                           const HttpResponse& response, HttpClock::time_point now);

}  // namespace krv
