// One client connection of the HTTP service as a state machine: it reads
// one request, then writes one answer, then is done. Each of the two phases
// allows 3 seconds without progress and 10 seconds in all, so no client can
// hold its slot, or the thread, for longer; a read phase that runs out is
// answered 408 "timeout", a write phase that runs out is simply closed.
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

struct HttpConnection {
  int fd = -1;
  std::uint32_t address = 0;  // IPv4, network byte order
  std::string peer;           // the same as dotted text
  RequestReader reader;
  bool writing = false;
  std::int32_t answer_status = 0;  // the answer's status, once writing
  std::string output;              // the answer's bytes
  std::size_t output_sent = 0;
  HttpClock::time_point phase_deadline;
  HttpClock::time_point silence_deadline;
};

enum class ConnectionStep {
  Pending,       // wait for the socket or a timer
  RequestReady,  // reader.request is complete: route it and QueueAnswer
  Done,          // close the connection
};

// Starts the read phase of a freshly accepted connection.
HttpConnection OpenConnection(int fd, std::uint32_t address, std::string peer,
                              HttpClock::time_point now);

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
