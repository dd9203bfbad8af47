// Lifecycle of the HTTP service: construction with the page-file probe,
// Start, the connection loop of the HTTP thread (with the page file read
// again when asked), Stop.
#include "http_server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_map>

#include "http_server/connection.h"
#include "log/log.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

// Open connections in all. Each costs a descriptor, up to about 16 KiB of
// request buffers and, once answered, its answer until it is written (the
// page file may be up to 1 MiB), so this bounds what a crowd of idle or
// trickling clients can take (a few MiB of requests, well under the usual
// limit of 1024 descriptors) while leaving room for a registration page's
// real traffic.
constexpr std::size_t kMaxConnections = 256;
// As deep as the connection cap, so that a burst of connections waits in
// the kernel's queue, in order, until the thread takes it, instead of
// having its handshakes dropped and retried seconds later.
constexpr int kListenBacklog = static_cast<int>(kMaxConnections);
// The longest the thread waits before it looks at the stop request again.
constexpr int kStopPollMillis = 200;
// Open connections per client address, so that one host cannot take every
// slot: a browser opens a handful at once (the page, its style sheet and
// script). A trusted proxy carries everyone's connections and is only held
// to the overall cap.
constexpr int kMaxConnectionsPerAddress = 8;
// Connections accepted in one turn, so that a burst of new ones does not
// keep the open ones waiting.
constexpr int kAcceptsPerTurn = 64;
// When the process is out of descriptors the listener stays readable; it is
// left out of the poll for this long instead of being retried at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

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
                       std::string web_file, const std::vector<std::string>& trusted_proxies)
    : bind_address(std::move(bind_address)),
      port(port),
      account_store(std::move(accounts_file)),
      configured_web_file(web_file),
      web_file(std::move(web_file)),
      trusted_proxies(trusted_proxies.begin(), trusted_proxies.end()) {
  // The server is built at start-up, a few milliseconds into the process.
  started_at = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  if (this->web_file.empty()) this->web_file = FindWebFile();
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::LoadPage(bool reload) {
  if (reload && configured_web_file.empty()) web_file = FindWebFile();
  std::string error;
  page_from_file = !web_file.empty() && LoadWebDocument(web_file, page, error);
  if (!page_from_file) {
    page = WebDocument{};
    if (!web_file.empty()) {
      LogWarning("página %s não carregada: %s; servindo a página embutida", web_file.c_str(),
                 error.c_str());
    } else if (reload) {
      LogEvent("nenhum arquivo de página; servindo a página embutida");
    }
  } else if (reload) {
    LogEvent("página relida: %s", web_file.c_str());
  }
}

bool HttpServer::Start(std::string& error) {
  if (!account_store.Load(error)) return false;

  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

  LoadPage(false);
  page_reload_requested.store(false);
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
  std::vector<HttpConnection> connections;
  std::unordered_map<std::uint32_t, int> per_address;
  std::vector<pollfd> polled;
  HttpClock::time_point accept_paused_until{};

  const auto close_connection = [&](HttpConnection& connection) {
    ::close(connection.fd);
    const auto it = per_address.find(connection.address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    connection.fd = -1;
  };
  // Takes what the listener holds; a connection over a cap is closed at
  // once without an answer.
  const auto accept_new = [&](HttpClock::time_point now) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &from_len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until = now + kAcceptPause;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char text[16] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      std::string peer = text;
      const std::uint32_t address = from.sin_addr.s_addr;
      const bool proxy = trusted_proxies.count(peer) != 0;
      const auto it = per_address.find(address);
      if (connections.size() >= kMaxConnections ||
          (!proxy && it != per_address.end() && it->second >= kMaxConnectionsPerAddress)) {
        ::close(fd);
        continue;
      }
      ++per_address[address];
      connections.push_back(OpenConnection(fd, address, std::move(peer), now));
    }
  };

  while (!stop_requested.load()) {
    if (page_reload_requested.exchange(false)) LoadPage(true);
    const HttpClock::time_point before = HttpClock::now();
    const bool accepting = before >= accept_paused_until;
    polled.clear();
    polled.push_back(pollfd{accepting ? listen_fd : -1, POLLIN, 0});
    HttpClock::time_point wake = before + std::chrono::milliseconds(kStopPollMillis);
    if (!accepting) wake = std::min(wake, accept_paused_until);
    for (const HttpConnection& connection : connections) {
      polled.push_back(pollfd{connection.fd, WantedEvents(connection), 0});
      wake = std::min(wake, NextDue(connection));
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - before).count();
    const int ready =
        ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }

    const HttpClock::time_point now = HttpClock::now();
    // Requests are handled as they become complete, one at a time; those
    // completed by the same turn in the order their connections came.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // A registration may wait up to the accounts lock's limit; a stop
      // must not wait for every one that completed in this turn.
      if (stop_requested.load()) break;
      HttpConnection& connection = connections[i];
      const bool was_answered = connection.writing;
      ConnectionStep step = ServiceConnection(connection, polled[i + 1].revents, now);
      const bool routed = step == ConnectionStep::RequestReady;
      if (routed) {
        const HttpResponse response = Respond(connection.reader.request, connection.peer);
        step = QueueAnswer(connection, connection.reader.request, response, HttpClock::now());
      }
      if (step == ConnectionStep::Pending) step = CheckTimers(connection, now);
      if (!was_answered && connection.writing && !routed) {
        CountUnroutedAnswer(connection.answer_status);
      }
      if (step == ConnectionStep::Done) close_connection(connection);
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const HttpConnection& c) { return c.fd < 0; }),
                      connections.end());
    if ((polled[0].revents & POLLIN) != 0) accept_new(now);
  }
  // A stop closes whatever is still open, unanswered.
  for (HttpConnection& connection : connections) close_connection(connection);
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
