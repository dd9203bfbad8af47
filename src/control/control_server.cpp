#include "control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "clock/clock.h"
#include "log/log.h"

namespace krv {

namespace {

constexpr int kStopPollMillis = 200;
constexpr int kListenBacklog = 16;
constexpr double kRefusalNoticeSeconds = 60;
// How long an answered peer may go on sending before it is closed.
constexpr double kDrainSeconds = 0.2;

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Whether a server still answers on the socket at `address`.
bool SocketAnswers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: leave it alone
  const bool answers =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      (errno != ECONNREFUSED && errno != ENOENT);
  ::close(probe);
  return answers;
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, double deadline) {
  while (true) {
    const double left = deadline - MonotonicSeconds();
    if (left <= 0) return false;
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The request line, without its line feed; false when the peer sent none
// in time, closed first or sent more than a line may hold.
bool ReadLine(int fd, double deadline, std::string& line, bool& too_long) {
  too_long = false;
  line.clear();
  char buffer[kMaxControlLineBytes];
  while (line.size() < kMaxControlLineBytes) {
    if (!WaitReady(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, buffer, kMaxControlLineBytes - line.size(), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    const std::string_view piece(buffer, static_cast<std::size_t>(got));
    const std::size_t newline = piece.find('\n');
    line.append(piece.substr(0, newline));
    if (newline != std::string_view::npos) return true;
  }
  too_long = true;
  return false;
}

void WriteAll(int fd, const std::string& text, double deadline) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t put = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN && WaitReady(fd, POLLOUT, deadline)) continue;
    return;
  }
}

// Ends the answer, then reads and drops what the peer still sends for a
// moment: closing a Unix socket with bytes unread would reset it, and the
// peer would lose the answer.
void FinishAnswer(int fd) {
  ::shutdown(fd, SHUT_WR);
  const double deadline = MonotonicSeconds() + kDrainSeconds;
  char scratch[kMaxControlLineBytes];
  while (WaitReady(fd, POLLIN, deadline)) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
  }
}

}  // namespace

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Open(const std::string& path, std::string& error) {
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    error = "controle: caminho do socket vazio ou longo demais (máx. " +
            std::to_string(sizeof address.sun_path - 1) + " bytes): " + path;
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = "controle: " + path + " existe e não é um socket; remova-o ou use outro --control";
      return false;
    }
    if (SocketAnswers(address)) {
      error = "controle: " + path + " já é o socket de um servidor em execução";
      return false;
    }
    // The socket of a server that was killed: nobody answers on it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = "controle: " + path + ": " + std::strerror(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = "controle: " + path + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("controle: socket: ") + std::strerror(errno);
    return false;
  }
  // The file is made 0600 from the start: nobody else can even connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    error = "controle: bind " + path + ": " + std::strerror(bind_errno);
    ::close(fd);
    return false;
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    error = "controle: " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    ::close(fd);
    return false;
  }
  path_ = path;
  listen_fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

bool ControlServer::Start(Handler handler, std::string& error) {
  handler_ = std::move(handler);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    error = std::string("controle: thread: ") + e.what();
    return false;
  }
  return true;
}

void ControlServer::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ < 0) return;
  // Only our own socket goes: a server started since may have taken the
  // path over.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void ControlServer::Run() {
  while (!stop_.load()) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kStopPollMillis);
    if (ready <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void ControlServer::Serve(int fd) {
  const double deadline = MonotonicSeconds() + kControlIoSeconds;
  ucred peer{};
  socklen_t length = sizeof peer;
  const uid_t self = ::geteuid();
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      !ControlPeerAllowed(peer.uid, self)) {
    ++refused_unreported_;
    const double now = MonotonicSeconds();
    if (refused_reported_at_ == 0 || now - refused_reported_at_ >= kRefusalNoticeSeconds) {
      LogWarning("controle: conexão do uid %u recusada (só root ou o uid %u do servidor); %llu "
                 "recusada(s) desde o último aviso",
                 static_cast<unsigned>(peer.uid), static_cast<unsigned>(self),
                 static_cast<unsigned long long>(refused_unreported_));
      refused_reported_at_ = now;
      refused_unreported_ = 0;
    }
    WriteAll(fd,
             ControlReplyText(ControlError(false, "acesso negado: só root ou o usuário do "
                                                  "servidor (uid " +
                                                      std::to_string(self) + ")")),
             deadline);
    FinishAnswer(fd);
    return;
  }
  std::string line;
  bool too_long = false;
  if (!ReadLine(fd, deadline, line, too_long)) {
    if (too_long) {
      WriteAll(fd,
               ControlReplyText(ControlError(
                   false, "linha longa demais (máx. " + std::to_string(kMaxControlLineBytes) +
                              " bytes)")),
               deadline);
      FinishAnswer(fd);
    }
    return;
  }
  ControlRequest request;
  std::string error;
  ControlReply reply;
  if (!ParseControlLine(line, request, error)) {
    // "json" as the first word asks for JSON even when the rest is wrong.
    reply = ControlError(line.rfind("json ", 0) == 0, error);
  } else {
    reply = handler_(request, peer.uid);
  }
  WriteAll(fd, ControlReplyText(reply), MonotonicSeconds() + kControlIoSeconds);
}

}  // namespace krv
