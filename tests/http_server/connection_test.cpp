// One connection's state machine on a real socket pair with a hand-set
// clock: the request handed over once complete, the 3-second silence and
// the 10-second phase limits of reading and of writing, and peers that go
// away.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_server/connection.h"

namespace krv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const HttpClock::time_point kT0 = HttpClock::time_point{} + std::chrono::hours(1);

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    connection = OpenConnection(fds[1], "127.0.0.1", kT0);
  }
  void TearDown() override {
    if (client >= 0) ::close(client);
    ::close(connection.fd);
  }
  void ClientSends(const std::string& bytes) {
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the server end makes of the socket's state at `now`.
  ConnectionStep Service(HttpClock::time_point now) {
    pollfd pfd{connection.fd, WantedEvents(connection), 0};
    EXPECT_GE(::poll(&pfd, 1, 0), 0);
    const ConnectionStep step = ServiceConnection(connection, pfd.revents, now);
    return step == ConnectionStep::Pending ? CheckTimers(connection, now) : step;
  }
  std::string ClientReads() {
    std::string out;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }
  // A request answered at kT0 with a megabyte, on sockets with small
  // buffers: most of it waits in the connection's output.
  void QueueAnswerLargerThanTheSocketTakes() {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ClientSends("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(Service(kT0), ConnectionStep::RequestReady);
    ASSERT_EQ(QueueAnswer(connection, connection.reader.request,
                          MakeResponse(200, "text/plain", std::string(1 << 20, 'x')), kT0),
              ConnectionStep::Pending);
  }
  std::string StatusLine() {
    const std::string reply = ClientReads();
    return reply.substr(0, reply.find("\r\n"));
  }

  int client = -1;
  HttpConnection connection;
};

TEST_F(ConnectionTest, ACompleteRequestIsHandedOverOnce) {
  ClientSends("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nab");
  EXPECT_EQ(Service(kT0 + seconds(1)), ConnectionStep::Pending);
  ClientSends("c and more");
  ASSERT_EQ(Service(kT0 + seconds(2)), ConnectionStep::RequestReady);
  EXPECT_EQ(connection.reader.request.body, "abc");
  EXPECT_EQ(QueueAnswer(connection, connection.reader.request,
                        MakeResponse(200, "text/plain", "ok"), kT0 + seconds(2)),
            ConnectionStep::Done);
  const std::string reply = ClientReads();
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(reply.substr(reply.size() - 6), "\r\n\r\nok");
}

TEST_F(ConnectionTest, ThreeSecondsOfSilenceGet408) {
  ClientSends("GET / HTTP/1.1\r\n");
  EXPECT_EQ(Service(kT0 + milliseconds(100)), ConnectionStep::Pending);
  EXPECT_EQ(Service(kT0 + milliseconds(3099)), ConnectionStep::Pending);
  EXPECT_EQ(Service(kT0 + milliseconds(3100)), ConnectionStep::Done);
  EXPECT_EQ(StatusLine(), "HTTP/1.1 408 Request Timeout");
}

TEST_F(ConnectionTest, TricklingIsCutOffTenSecondsAfterAccept) {
  for (int i = 0; i < 9; ++i) {
    ClientSends("G");
    EXPECT_EQ(Service(kT0 + seconds(i + 1) - milliseconds(1)), ConnectionStep::Pending) << i;
  }
  EXPECT_EQ(Service(kT0 + seconds(10)), ConnectionStep::Done);
  EXPECT_EQ(StatusLine(), "HTTP/1.1 408 Request Timeout");
}

TEST_F(ConnectionTest, APeerThatClosesMidHeadGets400AndMidBody408) {
  ClientSends("GET / HTTP/1.1\r\n");
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(Service(kT0), ConnectionStep::Pending);  // the head so far
  EXPECT_EQ(Service(kT0), ConnectionStep::Done);     // then the end
  EXPECT_EQ(StatusLine(), "HTTP/1.1 400 Bad Request");

  ::close(client);
  ::close(connection.fd);
  SetUp();
  ClientSends("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab");
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(Service(kT0), ConnectionStep::Pending);
  EXPECT_EQ(Service(kT0), ConnectionStep::Done);
  EXPECT_EQ(StatusLine(), "HTTP/1.1 408 Request Timeout");
}

// A client that stops reading keeps the answer in the output buffer; the
// write phase gives up after 3 seconds without progress.
TEST_F(ConnectionTest, AReaderThatStopsIsDroppedAfterThreeSeconds) {
  ASSERT_NO_FATAL_FAILURE(QueueAnswerLargerThanTheSocketTakes());
  EXPECT_EQ(connection.phase, ConnectionPhase::Writing);
  EXPECT_LT(connection.output_sent, connection.output.size());
  EXPECT_EQ(Service(kT0 + milliseconds(2999)), ConnectionStep::Pending);
  EXPECT_EQ(Service(kT0 + seconds(3)), ConnectionStep::Done);
}

// Reading slowly but steadily is allowed up to ten seconds of writing.
TEST_F(ConnectionTest, TheWritePhaseEndsTenSecondsAfterTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(QueueAnswerLargerThanTheSocketTakes());
  std::size_t received = 0;
  for (int i = 1; i < 10; ++i) {
    received += ClientReads().size();
    EXPECT_EQ(Service(kT0 + seconds(i)), ConnectionStep::Pending) << i;
  }
  EXPECT_GT(received, 0u);
  received += ClientReads().size();
  EXPECT_EQ(Service(kT0 + seconds(10)), ConnectionStep::Done);
  EXPECT_LT(received, std::size_t{1} << 20);
}

TEST_F(ConnectionTest, AnAnswerToAPeerThatIsGoneEndsQuietly) {
  ClientSends("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Service(kT0), ConnectionStep::RequestReady);
  ::close(client);
  client = -1;
  // EPIPE, and no SIGPIPE for the process.
  EXPECT_EQ(QueueAnswer(connection, connection.reader.request,
                        MakeResponse(200, "text/plain", std::string(100000, 'x')), kT0),
            ConnectionStep::Done);
}

TEST_F(ConnectionTest, AnEmptyHeadIsClosedUnanswered) {
  ClientSends("\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Service(kT0), ConnectionStep::Done);
  EXPECT_EQ(ClientReads(), "");
}

// A refusal given while the client may still be sending: the answer is
// followed by the end of the stream, and what keeps coming is read and
// dropped until the client closes, or for two seconds at most.
TEST_F(ConnectionTest, ARefusalMidRequestLingersUntilTheClientCloses) {
  ClientSends("POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\nsome of it");
  ASSERT_EQ(Service(kT0), ConnectionStep::Pending);
  EXPECT_EQ(connection.phase, ConnectionPhase::Lingering);
  const std::string reply = ClientReads();
  EXPECT_EQ(reply.substr(0, 32), "HTTP/1.1 413 Payload Too Large\r\n");
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), 0) << "the answer ends the stream";

  ClientSends(std::string(100000, 'x'));
  EXPECT_EQ(Service(kT0 + milliseconds(1999)), ConnectionStep::Pending);
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(Service(kT0 + milliseconds(1999)), ConnectionStep::Done);
}

TEST_F(ConnectionTest, LingeringIsBoundedInTimeAndBytes) {
  ClientSends(std::string(9000, 'G'));  // no head end: 431 at the second chunk
  ASSERT_EQ(Service(kT0), ConnectionStep::Pending);
  ASSERT_EQ(Service(kT0), ConnectionStep::Pending);
  ASSERT_EQ(connection.phase, ConnectionPhase::Lingering);
  ClientReads();
  EXPECT_EQ(Service(kT0 + milliseconds(1999)), ConnectionStep::Pending);
  EXPECT_EQ(Service(kT0 + seconds(2)), ConnectionStep::Done);

  ::close(client);
  ::close(connection.fd);
  SetUp();
  ClientSends("GET / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
  ASSERT_EQ(Service(kT0), ConnectionStep::Pending);
  ASSERT_EQ(connection.phase, ConnectionPhase::Lingering);
  ASSERT_EQ(::fcntl(client, F_SETFL, O_NONBLOCK), 0);
  const std::string flood(65536, 'x');
  std::size_t sent = 0;
  ConnectionStep step = ConnectionStep::Pending;
  while (step == ConnectionStep::Pending && sent < 2 * kLingerBytes) {
    const ssize_t n = ::send(client, flood.data(), flood.size(), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    step = Service(kT0 + milliseconds(10));
  }
  EXPECT_EQ(step, ConnectionStep::Done);
  EXPECT_GT(sent, kLingerBytes);
  EXPECT_LE(sent, kLingerBytes + 400000);  // what the socket buffers held besides
}

// An answer to a request read whole, with nothing left unread, closes at
// once; unread bytes behind it (a second request) make it linger too.
TEST_F(ConnectionTest, ACompleteRequestClosesAtOnceUnlessInputIsLeft) {
  ClientSends("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Service(kT0), ConnectionStep::RequestReady);
  EXPECT_EQ(QueueAnswer(connection, connection.reader.request,
                        MakeResponse(200, "text/plain", "ok"), kT0),
            ConnectionStep::Done);

  ::close(client);
  ::close(connection.fd);
  SetUp();
  ClientSends("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Service(kT0), ConnectionStep::RequestReady);
  ClientSends("GET /again HTTP/1.1\r\n\r\n");
  EXPECT_EQ(QueueAnswer(connection, connection.reader.request,
                        MakeResponse(200, "text/plain", "ok"), kT0),
            ConnectionStep::Pending);
  EXPECT_EQ(connection.phase, ConnectionPhase::Lingering);
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(Service(kT0), ConnectionStep::Done);
}

}  // namespace
}  // namespace krv
