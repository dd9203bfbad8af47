// The control socket: a Unix stream socket (mode 0600, owned by the
// server's user) on a thread of its own, for krvctl. It serves one
// connection at a time: a peer whose credentials (SO_PEERCRED) are neither
// root's nor the server's own user's is refused at once; the others send
// one request line (control_protocol.h) within kControlIoSeconds, the
// handler answers it, and the answer is written within the same time.
//
// Open refuses a path where anything but a dead socket lies: a socket a
// live server still answers on, a file, a directory. A socket nobody
// answers on (the one a killed server left) is replaced. Stop removes the
// socket file, unless another took its place.
//
// The handler runs on the control thread; it must hand whatever touches
// the lobby to the lobby thread (control_mailbox.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "control/control_protocol.h"

namespace krv {

inline constexpr int kControlIoSeconds = 5;

// Root and the server's own user may give commands; nobody else.
inline bool ControlPeerAllowed(uid_t peer, uid_t self) { return peer == 0 || peer == self; }

class ControlServer {
 public:
  using Handler = std::function<ControlReply(const ControlRequest& request, uid_t peer_uid)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and listens at `path`. On failure `error` is the whole line to
  // log and nothing is left open.
  bool Open(const std::string& path, std::string& error);
  // Starts the thread. Only after Open.
  bool Start(Handler handler, std::string& error);
  // Ends the thread, closes the socket and removes its file. Safe at any
  // time, also more than once.
  void Stop();

 private:
  void Run();
  void Serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Refusals of other users, logged at most once a minute.
  std::uint64_t refused_unreported_ = 0;
  double refused_reported_at_ = 0;
};

}  // namespace krv
