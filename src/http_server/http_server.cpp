// Lifecycle of the HTTP service: construction with the page-file probe,
// Start, the accept loop of the HTTP thread, Stop.
#include "http_server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "web_assets/web_assets.h"

namespace krv {

namespace {

constexpr int kListenBacklog = 16;
constexpr int kAcceptPollMillis = 200;

// Where a page file is looked for when none is configured, in this order.
constexpr const char* kWebFileCandidates[] = {
    "index.html",
    "ARCHIVE_TREE/server-main/src/html/index.html",
    "src/html/index.html",
    "/usr/local/share/krvserv/index.html",
};

std::string FindWebFile() {
  for (const char* candidate : kWebFileCandidates) {
    WebDocument scratch;
    std::string ignored;
    if (LoadWebDocument(candidate, scratch, ignored)) return candidate;
  }
  // Last, the page that came with the program, for any install prefix.
  const std::string installed = InstalledWebFilePath();
  WebDocument scratch;
  std::string ignored;
  if (!installed.empty() && LoadWebDocument(installed, scratch, ignored)) return installed;
  return "";
}

}  // namespace

HttpServer::HttpServer(std::string bind_address, std::uint16_t port, std::string accounts_file,
                       std::string web_file)
    : bind_address(std::move(bind_address)),
      port(port),
      account_store(std::move(accounts_file)),
      web_file(std::move(web_file)) {
  if (this->web_file.empty()) this->web_file = FindWebFile();
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string& error) {
  if (!account_store.Load(error)) return false;

  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    error = "não foi possível abrir o socket HTTP";
    return false;
  }
  const int one = 1;
  (void)::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  const auto fail = [this, &error](const char* text) {
    error = text;
    ::close(listen_fd);
    listen_fd = -1;
    return false;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1) {
    return fail("endereço HTTP inválido");
  }
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("não foi possível abrir a porta HTTP");
  }
  if (::listen(listen_fd, kListenBacklog) != 0) {
    return fail("não foi possível escutar no socket HTTP");
  }

  stop_requested.exchange(false);
  try {
    thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return fail("não foi possível iniciar a thread HTTP");
  }
  std::fprintf(stderr, "[krvserv] HTTP http://%s:%u\n", bind_address.c_str(),
               static_cast<unsigned>(port));
  return true;
}

void HttpServer::Run() {
  while (!stop_requested.load()) {
    pollfd pfd{listen_fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kAcceptPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0 || (pfd.revents & POLLIN) == 0) continue;

    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int client =
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (client < 0) continue;
    char text[16] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    HandleClient(client, text);
    ::close(client);
  }
}

void HttpServer::Stop() {
  stop_requested.exchange(true);
  if (thread.joinable()) thread.join();
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
}

}  // namespace krv
