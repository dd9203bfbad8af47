// krvctl: the operator's command for a running krvserv, over its control
// socket. It joins its arguments into one request line (control_protocol.h),
// checks it as the server would, sends it, and prints the answer: on
// standard output, or for a refusal on standard error ("krvctl: ...";
// with --json the JSON document still goes to standard output).
//
// Exit status: 0 done, 1 refused or failed (the server's "erro", or no
// server to ask), 2 a usage fault.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_protocol.h"

namespace {

constexpr const char* kUsage =
    "uso: krvctl [-s SOCKET | -i INSTÂNCIA] [--json] COMANDO [ARGUMENTOS]\n"
    "comandos:\n"
    "  status                                     contagens de /api/status\n"
    "  players                                    jogadores conectados\n"
    "  rooms                                      salas e fases\n"
    "  kick CLIENT-ID|ENDEREÇO[:PORTA] [MOTIVO]    desconecta e libera a vaga\n"
    "  ban ENDEREÇO[/PREFIXO]|uid:N [DURAÇÃO] [MOTIVO]\n"
    "  unban ENDEREÇO[/PREFIXO]|uid:N\n"
    "  bans                                       bans em vigor\n"
    "  reload                                     como SIGHUP\n"
    "socket padrão: /run/krvserv/control; -i NOME: /run/krvserv-NOME/control\n";
constexpr const char* kDefaultSocket = "/run/krvserv/control";
// The largest answer read: the players of a full peer table, with room.
constexpr std::size_t kMaxReplyBytes = 64u << 20;
// The server waits up to 10 s for its lobby and 5 s for each transfer.
constexpr double kReplySeconds = 20;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Usage(const std::string& fault) {
  std::fprintf(stderr, "krvctl: %s\n%s", fault.c_str(), kUsage);
  return 2;
}

// A command that does not read: the reason alone, as the server gives it.
int BadCommand(const std::string& fault) {
  std::fprintf(stderr, "krvctl: %s (krvctl --help mostra os comandos)\n", fault.c_str());
  return 2;
}

bool ValidInstance(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

bool WaitFor(int fd, short events, double deadline) {
  while (true) {
    const double left = deadline - Now();
    if (left <= 0) return false;
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Sends the line and reads the whole answer; false with the reason.
bool Exchange(const std::string& path, const std::string& line, std::string& reply,
              std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "caminho do socket longo demais: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "não foi possível conectar a " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  const double deadline = Now() + kReplySeconds;
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t put = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    // A refused peer may be answered and closed before its line is sent:
    // the answer is still read.
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  char buffer[65536];
  while (true) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      error = "o servidor não respondeu a tempo";
      ::close(fd);
      return false;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("recv: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    if (reply.size() + static_cast<std::size_t>(got) > kMaxReplyBytes) {
      error = "resposta grande demais";
      ::close(fd);
      return false;
    }
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = kDefaultSocket;
  bool json = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "-s" || arg == "-i") {
      if (i + 1 >= argc) return Usage("falta o valor de " + std::string(arg));
      const std::string value = argv[++i];
      if (arg == "-s") {
        if (value.empty()) return Usage("-s pede um caminho");
        socket_path = value;
      } else {
        if (!ValidInstance(value)) return Usage("nome de instância inválido: " + value);
        socket_path = "/run/krvserv-" + value + "/control";
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("opção desconhecida: " + std::string(arg));
    } else {
      break;
    }
  }
  if (i >= argc) return Usage("falta o comando");
  std::string line = json ? "json" : "";
  for (; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  krv::ControlRequest request;
  std::string error;
  if (!krv::ParseControlLine(line, request, error)) return BadCommand(error);

  std::string reply;
  if (!Exchange(socket_path, line + "\n", reply, error)) {
    std::fprintf(stderr, "krvctl: %s\n", error.c_str());
    return 1;
  }
  const std::size_t newline = reply.find('\n');
  const std::string status = reply.substr(0, newline);
  const std::string body = newline == std::string::npos ? "" : reply.substr(newline + 1);
  if (status == "ok") {
    std::fputs(body.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (status != "erro") {
    std::fputs("krvctl: resposta inesperada do servidor\n", stderr);
    return 1;
  }
  if (json) {
    std::fputs(body.c_str(), stdout);
  } else {
    std::fprintf(stderr, "krvctl: %s", body.c_str());
  }
  return 1;
}
