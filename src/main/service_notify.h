// What the service manager is told about the server, by its notify
// protocol: one datagram per message, "KEY=value" lines, to the AF_UNIX
// socket named in NOTIFY_SOCKET (a path, or "@name" in the abstract
// namespace). Without that variable every call does nothing.
//
//   READY=1            the UDP socket is bound and the HTTP service started
//   STATUS=...         players online and rooms, sent again when they change
//   RELOADING=1 + MONOTONIC_USEC, then READY=1   around a SIGHUP's reopen
//   STOPPING=1         shutdown has begun
//   WATCHDOG=1         only while both the lobby loop and the HTTP thread
//                      make progress, so that a hang of either one stops
//                      the pings and the manager restarts the service
//
// Guarantees: no call blocks (the socket is non-blocking) and a message the
// manager cannot take is dropped; the descriptor is close-on-exec.
// The caller must ensure: one thread only (the lobby loop); ServiceNotifyTurn
// once per turn, with the count of turns so far and the HTTP service's.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace krv {

// How often the status line is looked at, in seconds.
inline constexpr double kStatusRefreshSeconds = 2;

struct ServiceNotifier {
  int fd = -1;  // -1: no manager to tell
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  // Seconds between two pings: half the manager's WATCHDOG_USEC; 0 when it
  // watches nothing.
  double watchdog_interval = 0;
  double next_watchdog = 0;
  std::uint64_t lobby_seen = 0;  // the turn counts at the last ping
  std::uint64_t http_seen = 0;
  double next_status = 0;
  std::string status;  // the STATUS= text last sent
};

// What the lobby loop and the HTTP thread have done so far.
struct ServiceProgress {
  std::uint64_t lobby_turns = 0;
  std::uint64_t http_turns = 0;
  bool http_running = false;  // false: only the lobby has to move (--no-http)
};

// Reads the manager's variables (values as the environment gives them;
// null when unset). The watchdog is on only when `watchdog_pid` is unset or
// names `self`. False when a socket was named but cannot be used.
bool OpenServiceNotifier(ServiceNotifier& notifier, const char* notify_socket,
                         const char* watchdog_usec, const char* watchdog_pid, pid_t self);
// The same from this process's environment.
bool OpenServiceNotifierFromEnvironment(ServiceNotifier& notifier);
void CloseServiceNotifier(ServiceNotifier& notifier);

// Sends one message; false when there is no manager or it was not taken.
bool SendServiceMessage(ServiceNotifier& notifier, std::string_view message);

// "12 jogadores online, 3 salas (1 em partida)".
std::string ServiceStatusText(const LobbyMetrics& metrics);

void NotifyReady(ServiceNotifier& notifier, const LobbyMetrics& metrics, double now);
// RELOADING=1 with the monotonic clock in microseconds, as the manager asks.
void NotifyReloading(ServiceNotifier& notifier);
void NotifyReloaded(ServiceNotifier& notifier);
void NotifyStopping(ServiceNotifier& notifier);

// Once per turn: the status when it is due and changed, and the watchdog's
// ping when it is due and both the lobby and the HTTP thread have moved on
// since the last one (else it is tried again next turn).
void ServiceNotifyTurn(ServiceNotifier& notifier, double now, const ServiceProgress& progress,
                       const LobbyMetrics& metrics);

}  // namespace krv
