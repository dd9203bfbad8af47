#include "main/service_notify.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace krv {

namespace {

// The whole text as one unsigned decimal; false for anything else.
bool ParseUnsigned(const char* text, unsigned long long& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

void SendStatus(ServiceNotifier& notifier, std::string status, double now,
                std::string_view head) {
  std::string message(head);
  message += "STATUS=";
  message += status;
  if (SendServiceMessage(notifier, message)) notifier.status = std::move(status);
  notifier.next_status = now + kStatusRefreshSeconds;
}

}  // namespace

bool OpenServiceNotifier(ServiceNotifier& notifier, const char* notify_socket,
                         const char* watchdog_usec, const char* watchdog_pid, pid_t self) {
  CloseServiceNotifier(notifier);
  if (notify_socket == nullptr || *notify_socket == '\0') return true;
  const std::size_t length = std::strlen(notify_socket);
  if ((notify_socket[0] != '/' && notify_socket[0] != '@') || length >= sizeof notifier.addr.sun_path) {
    errno = EINVAL;
    return false;
  }
  notifier.addr = sockaddr_un{};
  notifier.addr.sun_family = AF_UNIX;
  std::memcpy(notifier.addr.sun_path, notify_socket, length);
  // "@name" is the abstract namespace: a leading NUL, and no terminator.
  if (notify_socket[0] == '@') notifier.addr.sun_path[0] = '\0';
  notifier.addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                             (notify_socket[0] == '@' ? 0 : 1));
  notifier.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (notifier.fd < 0) return false;

  unsigned long long usec = 0;
  unsigned long long pid = 0;
  const bool ours = watchdog_pid == nullptr ||
                    (ParseUnsigned(watchdog_pid, pid) && pid == static_cast<unsigned long long>(self));
  if (ours && ParseUnsigned(watchdog_usec, usec) && usec > 0) {
    notifier.watchdog_interval = static_cast<double>(usec) / 2e6;
  }
  return true;
}

bool OpenServiceNotifierFromEnvironment(ServiceNotifier& notifier) {
  return OpenServiceNotifier(notifier, std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                             std::getenv("WATCHDOG_PID"), ::getpid());
}

void CloseServiceNotifier(ServiceNotifier& notifier) {
  if (notifier.fd >= 0) ::close(notifier.fd);
  notifier = ServiceNotifier{};
}

bool SendServiceMessage(ServiceNotifier& notifier, std::string_view message) {
  if (notifier.fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(notifier.fd, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&notifier.addr), notifier.addr_len);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

std::string ServiceStatusText(const LobbyMetrics& metrics) {
  std::uint64_t rooms = 0;
  for (const auto& phase : metrics.rooms_by_phase) rooms += Load(phase);
  const std::uint64_t players = Load(metrics.logged_in_clients);
  const std::uint64_t matches = Load(metrics.rooms_by_phase[kRoomPhaseCount - 1]);
  return std::to_string(players) + (players == 1 ? " jogador online, " : " jogadores online, ") +
         std::to_string(rooms) + (rooms == 1 ? " sala" : " salas") + " (" +
         std::to_string(matches) + " em partida)";
}

void NotifyReady(ServiceNotifier& notifier, const LobbyMetrics& metrics, double now) {
  if (notifier.fd < 0) return;
  SendStatus(notifier, ServiceStatusText(metrics), now, "READY=1\n");
  notifier.next_watchdog = now;
}

void NotifyReloading(ServiceNotifier& notifier) {
  if (notifier.fd < 0) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const unsigned long long usec = static_cast<unsigned long long>(ts.tv_sec) * 1000000ull +
                                  static_cast<unsigned long long>(ts.tv_nsec) / 1000ull;
  (void)SendServiceMessage(notifier, "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyReloaded(ServiceNotifier& notifier) { (void)SendServiceMessage(notifier, "READY=1"); }

void NotifyStopping(ServiceNotifier& notifier) { (void)SendServiceMessage(notifier, "STOPPING=1"); }

void ServiceNotifyTurn(ServiceNotifier& notifier, double now, const ServiceProgress& progress,
                       const LobbyMetrics& metrics) {
  if (notifier.fd < 0) return;
  if (now >= notifier.next_status) {
    if (std::string status = ServiceStatusText(metrics); status != notifier.status) {
      SendStatus(notifier, std::move(status), now, "");
    } else {
      notifier.next_status = now + kStatusRefreshSeconds;
    }
  }
  if (notifier.watchdog_interval <= 0 || now < notifier.next_watchdog) return;
  const bool lobby_moved = progress.lobby_turns != notifier.lobby_seen;
  const bool http_moved = !progress.http_running || progress.http_turns != notifier.http_seen;
  if (!lobby_moved || !http_moved) return;
  if (!SendServiceMessage(notifier, "WATCHDOG=1")) return;
  notifier.lobby_seen = progress.lobby_turns;
  notifier.http_seen = progress.http_turns;
  notifier.next_watchdog = now + notifier.watchdog_interval;
}

}  // namespace krv
