// Fuzzes the HTTP request reader and everything behind it (routing, the
// account API with its rate limit, JSON body and file writes, response
// writing): the input is what a client sends on one connection, written
// into one end of a socket pair before the client half-closes it; the
// server's connection handler reads the other end. A fresh HttpServer (never
// started: no listening socket, no thread) serves each input, with its
// accounts file in a scratch directory that is emptied afterwards.
//
// The answer, when there is one, must be a whole HTTP/1.1 response whose
// Content-Length matches the body that follows (or no body, for HEAD).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "http_server/http_server.h"

namespace krv {
namespace {

// The connection handler is private: the server reaches it only from its
// accept loop, which would add a listening socket, a thread and a 200 ms
// stop poll to every input. An explicit template instantiation may name a
// private member (access checks do not apply to it); the friend function it
// defines hands the member's address to this target without a hook in the
// server.
using HandleClientMember = void (HttpServer::*)(int, const std::string&);

struct HandleClientTag {
  friend HandleClientMember MemberOf(HandleClientTag);
};

template <HandleClientMember Member>
struct ExposeHandleClient {
  friend HandleClientMember MemberOf(HandleClientTag) { return Member; }
};
template struct ExposeHandleClient<&HttpServer::HandleClient>;

void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    fuzz::Check(n > 0, "write to the socket pair");
    done += static_cast<std::size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string out;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

void CheckResponse(const std::string& response) {
  if (response.empty()) return;  // input that begins with a blank line
  fuzz::Check(response.rfind("HTTP/1.1 ", 0) == 0, "response without a status line");
  const std::size_t head_end = response.find("\r\n\r\n");
  fuzz::Check(head_end != std::string::npos, "response head not terminated");
  const std::string length_field = "\r\nContent-Length: ";
  const std::size_t at = response.find(length_field);
  fuzz::Check(at != std::string::npos && at < head_end, "response without Content-Length");
  const unsigned long declared =
      std::strtoul(response.c_str() + at + length_field.size(), nullptr, 10);
  const std::size_t body = response.size() - head_end - 4;
  fuzz::Check(body == declared || body == 0, "body does not match Content-Length");
}

void RemoveScratchFiles(const std::string& accounts) {
  ::unlink(accounts.c_str());
  ::unlink((accounts + ".lock").c_str());
  ::unlink((accounts + ".tmp." + std::to_string(::getpid())).c_str());
}

}  // namespace
}  // namespace krv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  int ends[2] = {-1, -1};
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  // Room for the largest request and the largest answer, so neither side
  // ever waits on the other.
  const int room = 1 << 20;
  for (const int fd : ends) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  WriteAll(ends[0], data, size);
  ::shutdown(ends[0], SHUT_WR);

  const std::string accounts = fuzz::ScratchDir() + "/accounts.json";
  {
    HttpServer server("127.0.0.1", 1, accounts, KRV_FUZZ_WEB_FILE);
    (server.*MemberOf(HandleClientTag{}))(ends[1], "127.0.0.1");
  }
  ::close(ends[1]);
  CheckResponse(ReadAll(ends[0]));
  ::close(ends[0]);
  RemoveScratchFiles(accounts);
  return 0;
}
