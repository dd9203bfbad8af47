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
#include <system_error>
#include <unordered_map>

#include "http_server/client_address.h"
#include "http_server/connection.h"
#include "http_server/descriptor_budget.h"
#include "http_server/displacement.h"
#include "log/log.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

// Open connections in all, at most: fewer when the descriptor limit leaves
// fewer (descriptor_budget.h). Each costs a descriptor, up to about 16 KiB
// of request buffers and, once answered, its answer until it is written
// (the page file may be up to 1 MiB), so this bounds what a crowd of idle
// or trickling clients can take (a few MiB of requests) while leaving room
// for a registration page's real traffic. At the cap a newcomer takes the
// place of the least advanced connection (displacement.h).
constexpr std::size_t kMaxConnections = 256;
// As deep as the connection cap, so that a burst of connections waits in
// the kernel's queue, in order, until the thread takes it, instead of
// having its handshakes dropped and retried seconds later.
constexpr int kListenBacklog = static_cast<int>(kMaxConnections);
// The longest the thread waits before it looks at the stop request again.
constexpr int kStopPollMillis = 200;
// Open connections per client address (IPv6: per /64), so that one host
// cannot take every slot: a browser opens a handful at once (the page, its
// style sheet and script). Beside it, per_subnet caps a /24 (IPv6: /48),
// so that a crowd spread over one network's addresses cannot either. A
// trusted proxy carries everyone's connections and is only held to the
// overall cap.
constexpr std::size_t kMaxConnectionsPerAddress = 8;
// Connections accepted in one turn, so that a burst of new ones does not
// keep the open ones waiting.
constexpr int kAcceptsPerTurn = 64;
// At the cap with only connections just accepted, how soon the loop looks
// again, once they have had their chance to send.
constexpr auto kFullTableRecheck = std::chrono::milliseconds(5);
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
                       std::string web_file, const std::vector<std::string>& trusted_proxies,
                       std::size_t per_subnet)
    : bind_address(std::move(bind_address)),
      port(port),
      account_store(std::move(accounts_file)),
      configured_web_file(web_file),
      web_file(std::move(web_file)),
      per_subnet(per_subnet) {
  // Compared with a connection's address text, so in the same spelling.
  for (const std::string& proxy : trusted_proxies) {
    const std::optional<ClientAddress> address = ParseClientAddress(proxy);
    this->trusted_proxies.insert(address ? AddressText(*address) : proxy);
  }
  // The server is built at start-up, a few milliseconds into the process.
  started_at = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  started_steady = std::chrono::steady_clock::now();
  if (this->web_file.empty()) this->web_file = FindWebFile();
  // A registration that cannot be saved is the operator's to mend.
  account_store.LogStorageFailures();
}

HttpServer::~HttpServer() { Stop(); }

bool HttpListenAddress(const std::string& text, std::uint16_t port, sockaddr_storage& addr,
                       socklen_t& length) {
  addr = sockaddr_storage{};
  auto& ipv4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& ipv6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (::inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    length = sizeof ipv4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) {
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    length = sizeof ipv6;
    return true;
  }
  return false;
}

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

  // IPv4 text listens on IPv4 only, as before; IPv6 text on IPv6, and "::"
  // also takes IPv4 clients, which arrive as mapped addresses.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (!HttpListenAddress(bind_address, port, addr, addr_len)) {
    error = "endereço HTTP inválido";
    return false;
  }

  listen_fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    error = "não foi possível abrir o socket HTTP";
    return false;
  }
  const int one = 1;
  (void)::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) {
    const int zero = 0;
    (void)::setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }

  const auto fail = [this, &error](const char* text) {
    error = text;
    ::close(listen_fd);
    listen_fd = -1;
    return false;
  };
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return fail("não foi possível abrir a porta HTTP");
  }
  if (::listen(listen_fd, kListenBacklog) != 0) {
    return fail("não foi possível escutar no socket HTTP");
  }

  // Every descriptor open now (the lobby's included) stays open; the
  // connections get what the limit leaves beside them and the reserve.
  const std::uint64_t limit = DescriptorLimit();
  connection_cap = ConnectionCapForLimit(limit, OpenDescriptorsBelow(limit), kMaxConnections);
  if (connection_cap == 0) {
    return fail("poucos descritores de arquivo para o serviço HTTP (RLIMIT_NOFILE)");
  }

  LoadPage(false);
  page_reload_requested.store(false);
  stop_requested.exchange(false);
  try {
    thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return fail("não foi possível iniciar a thread HTTP");
  }
  const bool bracketed = addr.ss_family == AF_INET6;
  LogEvent("HTTP http://%s%s%s:%u", bracketed ? "[" : "", bind_address.c_str(),
           bracketed ? "]" : "", static_cast<unsigned>(port));
  if (connection_cap < kMaxConnections) {
    LogWarning("HTTP: limite de %llu descritores; até %zu conexões abertas",
               static_cast<unsigned long long>(limit), connection_cap);
  }
  return true;
}

void HttpServer::Run() {
  std::vector<HttpConnection> connections;
  std::size_t open_count = 0;
  // Open connections by HostKey and by NetworkKey; a trusted proxy's are
  // in neither.
  ConnectionCounts per_host;
  ConnectionCounts per_network;
  const HeldConnections held_counts{per_host, per_network};
  DisplacedAddresses displaced_addresses;
  std::vector<pollfd> polled;
  HttpClock::time_point accept_paused_until{};
  // Connections a newcomer could displace, counted before the turn's
  // accepts, less those displaced since. At the overall cap with none,
  // newcomers wait in the listen queue rather than be turned away.
  std::size_t displaceable = 0;

  const auto held = [](const std::unordered_map<std::string, std::size_t>& counts,
                       const std::string& key) -> std::size_t {
    const auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  };
  const auto release = [](std::unordered_map<std::string, std::size_t>& counts,
                          const std::string& key) {
    const auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  };
  const auto close_connection = [&](HttpConnection& connection) {
    ::close(connection.fd);
    release(per_host, connection.host_key);
    release(per_network, connection.network_key);
    connection.fd = -1;
    --open_count;
  };
  // Under each cap the newcomer would pass, the least advanced connection
  // that cap counts gives up its slot, so a crowd cannot keep newcomers
  // out by holding every slot; only connections that all sent their
  // requests whole can, and they are being answered. False when that is
  // so: the newcomer is turned away.
  const auto make_room = [&](const std::string& host, const std::string& network,
                             HttpClock::time_point now) {
    struct Cap {
      bool full;
      CapScope scope;
      const std::string& key;
      std::uint64_t& refused;
    };
    const Cap caps[] = {
        {!host.empty() && held(per_host, host) >= kMaxConnectionsPerAddress, CapScope::Host,
         host, refusals.address_cap},
        {!network.empty() && held(per_network, network) >= per_subnet, CapScope::Network,
         network, refusals.subnet_cap},
        // The accept loop takes no newcomer at this cap unless one can be
        // displaced, so this one does not turn anybody away.
        {open_count >= connection_cap, CapScope::All, host, refusals.connection_cap},
    };
    // The first full cap decides: the connection displaced under it counted
    // under the later ones too, so its slot is freed under all of them.
    for (const Cap& cap : caps) {
      if (!cap.full) continue;
      const std::optional<std::size_t> displaced =
          ChooseDisplaced(connections, now, held_counts, cap.scope, cap.key);
      if (!displaced) {
        ++cap.refused;
        return false;
      }
      HttpConnection& victim = connections[*displaced];
      if (victim.phase == ConnectionPhase::Reading) {
        NoteDisplaced(displaced_addresses, victim.host_key, now);
      }
      close_connection(victim);
      ++refusals.displaced;
      --displaceable;
      return true;
    }
    return true;
  };
  const auto accept_new = [&](HttpClock::time_point now) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      if (open_count >= connection_cap && displaceable == 0) return;
      sockaddr_storage from{};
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
      const std::optional<ClientAddress> address = FromSocketAddress(from);
      if (!address) {
        ::close(fd);
        continue;
      }
      std::string peer = AddressText(*address);
      const bool proxy = trusted_proxies.count(peer) != 0;
      const std::string host = proxy ? std::string() : HostKey(*address);
      const std::string network = proxy ? std::string() : NetworkKey(*address);
      if (!make_room(host, network, now)) {
        ::close(fd);
        continue;
      }
      HttpConnection connection = OpenConnection(fd, std::move(peer), now);
      connection.returning = !proxy && Returning(displaced_addresses, host, now);
      if (!proxy) {
        ++per_host[host];
        ++per_network[network];
        connection.host_key = host;
        connection.network_key = network;
      }
      connections.push_back(std::move(connection));
      ++open_count;
    }
  };
  const auto drop_closed = [&] {
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const HttpConnection& c) { return c.fd < 0; }),
                      connections.end());
  };

  while (!stop_requested.load()) {
    loop_turns.fetch_add(1, std::memory_order_relaxed);
    if (page_reload_requested.exchange(false)) LoadPage(true);
    const HttpClock::time_point before = HttpClock::now();
    polled.clear();
    polled.push_back(pollfd{-1, POLLIN, 0});
    HttpClock::time_point wake = before + std::chrono::milliseconds(kStopPollMillis);
    bool room = open_count < connection_cap;
    bool unseen = false;
    // The earliest end of a newcomer's grace: at the cap with nothing
    // else displaceable, the listener is looked at again then.
    HttpClock::time_point grace_ends = HttpClock::time_point::max();
    for (const HttpConnection& connection : connections) {
      polled.push_back(pollfd{connection.fd, WantedEvents(connection), 0});
      wake = std::min(wake, NextDue(connection));
      room = room || Displaceable(connection, before);
      unseen = unseen || !connection.seen_by_poll;
      if (GraceEnds(connection) > before) grace_ends = std::min(grace_ends, GraceEnds(connection));
    }
    if (before < accept_paused_until) {
      wake = std::min(wake, accept_paused_until);
    } else if (room) {
      polled[0].fd = listen_fd;
    } else {
      if (unseen) {
        // Full of connections just accepted: once this turn has seen them,
        // the silent ones among them make room.
        wake = std::min(wake, before + kFullTableRecheck);
      }
      wake = std::min(wake, grace_ends);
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
      const bool was_answered = connection.phase != ConnectionPhase::Reading;
      ConnectionStep step = ServiceConnection(connection, polled[i + 1].revents, now);
      connection.seen_by_poll = true;
      const bool routed = step == ConnectionStep::RequestReady;
      if (routed) {
        const HttpResponse response = Respond(connection.reader.request, connection.peer);
        step = QueueAnswer(connection, connection.reader.request, response, HttpClock::now());
      }
      if (step == ConnectionStep::Pending) step = CheckTimers(connection, now);
      if (!was_answered && connection.phase != ConnectionPhase::Reading && !routed) {
        CountUnroutedAnswer(connection.answer_status);
      }
      if (step == ConnectionStep::Done) close_connection(connection);
    }
    drop_closed();
    if ((polled[0].revents & POLLIN) != 0) {
      displaceable = static_cast<std::size_t>(
          std::count_if(connections.begin(), connections.end(),
                        [&](const HttpConnection& c) { return Displaceable(c, now); }));
      accept_new(now);
      drop_closed();  // those displaced
    }
  }
  // A stop closes whatever is still open, unanswered.
  for (HttpConnection& connection : connections) {
    if (connection.fd >= 0) close_connection(connection);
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
