#include "main/check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "accounts/account_store.h"
#include "http_server/http_server.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

// Binds a socket of the kind to the address and closes it again; false
// with the system's error text when the bind fails.
bool CanBind(int family, int type, const sockaddr* addr, socklen_t len, bool reuse,
             std::string& error) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (reuse) {
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (family == AF_INET6) {
    const int zero = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  const bool bound = ::bind(fd, addr, len) == 0;
  if (!bound) error = std::string("bind: ") + std::strerror(errno);
  ::close(fd);
  return bound;
}

}  // namespace

int RunCheck(const Settings& settings) {
  std::fputs(DescribeSettings(settings).c_str(), stdout);
  int status = 0;
  const auto fault = [&status](int code, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (status == 0 || (status == 1 && code == 2)) status = code;
  };

  sockaddr_in udp{};
  udp.sin_family = AF_INET;
  udp.sin_port = htons(settings.port);
  std::string error;
  if (inet_pton(AF_INET, settings.bind.c_str(), &udp.sin_addr) != 1) {
    fault(2, "bad --bind");
  } else if (!CanBind(AF_INET, SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&udp), sizeof udp,
                      false, error)) {
    fault(1, "udp " + settings.bind + ":" + std::to_string(settings.port) + ": " + error);
  }

  // The page the server would serve, read as a start reads it: a page file
  // that does not load is served as the built-in page, with a warning.
  HttpServer http(settings.http_bind, settings.http_port, settings.accounts_file,
                  settings.web_file);
  if (http.PageFile().empty()) {
    std::puts("página: a embutida");
  } else {
    WebDocument page;
    if (LoadWebDocument(http.PageFile(), page, error)) {
      std::printf("página: %s\n", http.PageFile().c_str());
    } else {
      std::printf("página: a embutida (%s não carregada: %s)\n", http.PageFile().c_str(),
                  error.c_str());
    }
  }

  if (settings.no_http) {
    std::puts("HTTP: desligado; contas não lidas");
  } else {
    AccountStore store(settings.accounts_file);
    if (!store.Load(error)) {
      fault(1, "HTTP desativado por falha: " + error);
    } else {
      std::printf("contas: %zu em %s\n", store.Count(), settings.accounts_file.c_str());
    }
    sockaddr_storage addr{};
    socklen_t len = 0;
    (void)HttpListenAddress(settings.http_bind, settings.http_port, addr, len);
    if (len == 0) {
      fault(1, "HTTP desativado por falha: endereço HTTP inválido");
    } else if (!CanBind(addr.ss_family, SOCK_STREAM, reinterpret_cast<const sockaddr*>(&addr),
                        len, true, error)) {
      fault(1, "http " + settings.http_bind + ":" + std::to_string(settings.http_port) + ": " +
                   error);
    }
  }
  std::fputs(status == 0 ? "krvserv --check: tudo certo\n" : "", stdout);
  if (status != 0) std::fprintf(stderr, "krvserv --check: a partida falharia (status %d)\n", status);
  return status;
}

}  // namespace krv
