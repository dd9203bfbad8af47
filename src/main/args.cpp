#include "main/args.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "http_server/client_address.h"
#include "main/version.h"

namespace krv {

const char* const kUsageText =
    "krvserv --bind 127.0.0.1 --port 6112 [--http-bind 127.0.0.1] [--http-port 8080] "
    "[--trusted-proxy ADDR] [--http-per-subnet 32] "
    "[--accounts-file data/accounts.json] [--web-file PATH] [--no-http] [--capture file.hex] "
    "[--pcap file.pcap] "
    "[--match-size 10] [--bots 9] [--bot-fill-interval 1] [--selection-timeout 10] "
    "[--launch-delay 5] [--rejoin-grace 900] [--zone-host HOST] [--zone-port 6112] "
    "[--offline-bots] [--peers-per-address 64] [--peers-per-subnet 256] [--login-timeout 30] "
    "[--silence-timeout 300] [--debug-rpcs] [--quiet] [--io-threads auto|on|off] "
    "[--coalesce on|off]\n"
    "krvserv --adduser <apelido> [--accounts-file data/accounts.json]\n"
    "krvserv --passwd <apelido> [--accounts-file data/accounts.json]\n"
    "krvserv --version";

namespace {

ParseOutcome Fail(std::string message) {
  ParseOutcome outcome;
  outcome.mode = RunMode::Exit;
  outcome.exit_status = 2;
  outcome.err_text = std::move(message);
  return outcome;
}

// Longest leading base-10 integer (leading blanks and a sign allowed,
// trailing characters ignored). None when the text holds no number or the
// number does not fit an int.
std::optional<int> LeadingInt(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

std::optional<double> LeadingDouble(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || std::isnan(value) || std::isinf(value)) return std::nullopt;
  return value;
}

std::string NotANumber(const std::string& option, const std::string& value) {
  return "invalid number for " + option + ": " + value + "\n";
}

// Splits a --trusted-proxy value at its commas into the list, blanks around
// entries removed; the first entry that is not an IPv4 or IPv6 address is
// the fault to report.
void AddTrustedProxies(const std::string& text, Settings& settings, std::string& fault) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string entry = text.substr(start, comma == std::string::npos ? comma : comma - start);
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (ParseClientAddress(entry)) {
      settings.trusted_proxies.push_back(entry);
    } else if (fault.empty()) {
      fault = "endereço inválido em --trusted-proxy: " + entry + "\n";
    }
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

bool Validate(const Settings& s) {
  if (s.match_size < 1 || s.match_size > 10) return false;
  if (s.bots < 0) return false;
  if (!(s.bot_fill_interval > 0) || !(s.selection_timeout > 0) || !(s.rejoin_grace > 0)) {
    return false;
  }
  if (!(s.launch_delay >= 0)) return false;
  if (s.peers_per_address < 1 || s.peers_per_subnet < 1) return false;
  if (!(s.login_timeout > 0) || !(s.silence_timeout > 0)) return false;
  if (s.port == 0) return false;
  if (s.http_port == 0 && !s.no_http) return false;
  if (s.http_per_subnet < 1) return false;
  return true;
}

}  // namespace

ParseOutcome ParseArgs(int argc, const char* const* argv, Settings& settings) {
  settings = Settings{};
  // A value that holds no number is reported only where the numbers matter:
  // once the walk has ended (a later --help still acts), and in server mode
  // (account mode does not look at them).
  std::string number_fault;
  std::string proxy_fault;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::string* text_target = nullptr;
    std::uint16_t* port_target = nullptr;
    int* int_target = nullptr;
    double* double_target = nullptr;
    if (arg == "--help" || arg == "-h") {
      ParseOutcome outcome;
      outcome.mode = RunMode::Exit;
      outcome.exit_status = 0;
      outcome.out_text = std::string(kUsageText) + "\n";
      return outcome;
    } else if (arg == "--version") {
      ParseOutcome outcome;
      outcome.mode = RunMode::Exit;
      outcome.exit_status = 0;
      outcome.out_text = VersionText() + "\n";
      return outcome;
    } else if (arg == "--no-http") {
      settings.no_http = true;
      continue;
    } else if (arg == "--offline-bots") {
      settings.offline_bots = true;
      continue;
    } else if (arg == "--debug-rpcs") {
      settings.debug_rpcs = true;
      continue;
    } else if (arg == "--quiet") {
      settings.quiet = true;
      continue;
    } else if (arg == "--bind") {
      text_target = &settings.bind;
    } else if (arg == "--http-bind") {
      text_target = &settings.http_bind;
    } else if (arg == "--accounts-file") {
      text_target = &settings.accounts_file;
    } else if (arg == "--web-file") {
      text_target = &settings.web_file;
    } else if (arg == "--zone-host") {
      text_target = &settings.zone_host;
    } else if (arg == "--capture") {
      text_target = &settings.capture;
    } else if (arg == "--pcap") {
      text_target = &settings.pcap;
    } else if (arg == "--io-threads") {
      text_target = &settings.io_threads;
    } else if (arg == "--coalesce") {
      text_target = &settings.coalesce;
    } else if (arg == "--adduser") {
      text_target = &settings.adduser;
    } else if (arg == "--passwd") {
      text_target = &settings.passwd;
    } else if (arg == "--trusted-proxy") {
      const std::optional<std::string> text = value();
      if (!text) return Fail("missing value for " + arg + "\n");
      AddTrustedProxies(*text, settings, proxy_fault);
      continue;
    } else if (arg == "--port") {
      port_target = &settings.port;
    } else if (arg == "--http-port") {
      port_target = &settings.http_port;
    } else if (arg == "--zone-port") {
      port_target = &settings.zone_port;
    } else if (arg == "--http-per-subnet") {
      int_target = &settings.http_per_subnet;
    } else if (arg == "--match-size") {
      int_target = &settings.match_size;
    } else if (arg == "--bots") {
      int_target = &settings.bots;
    } else if (arg == "--bot-fill-interval") {
      double_target = &settings.bot_fill_interval;
    } else if (arg == "--selection-timeout") {
      double_target = &settings.selection_timeout;
    } else if (arg == "--launch-delay") {
      double_target = &settings.launch_delay;
    } else if (arg == "--rejoin-grace") {
      double_target = &settings.rejoin_grace;
    } else if (arg == "--peers-per-address") {
      int_target = &settings.peers_per_address;
    } else if (arg == "--peers-per-subnet") {
      int_target = &settings.peers_per_subnet;
    } else if (arg == "--login-timeout") {
      double_target = &settings.login_timeout;
    } else if (arg == "--silence-timeout") {
      double_target = &settings.silence_timeout;
    } else {
      return Fail("unknown arg: " + arg + "\n");
    }
    const std::optional<std::string> text = value();
    if (!text) return Fail("missing value for " + arg + "\n");
    if (text_target != nullptr) {
      *text_target = *text;
    } else if (port_target != nullptr || int_target != nullptr) {
      const std::optional<int> number = LeadingInt(*text);
      if (!number) {
        if (number_fault.empty()) number_fault = NotANumber(arg, *text);
        continue;
      }
      if (port_target != nullptr) {
        // Ports keep the parsed integer modulo 65536.
        *port_target = static_cast<std::uint16_t>(static_cast<unsigned>(*number) & 0xffffu);
      } else {
        *int_target = *number;
      }
    } else {
      const std::optional<double> number = LeadingDouble(*text);
      if (!number) {
        if (number_fault.empty()) number_fault = NotANumber(arg, *text);
        continue;
      }
      *double_target = *number;
    }
  }

  ParseOutcome outcome;
  if (!settings.adduser.empty() && !settings.passwd.empty()) {
    return Fail("use somente --adduser ou --passwd\n");
  }
  if (!settings.adduser.empty()) {
    outcome.mode = RunMode::Account;
    outcome.account_mode = "--adduser";
    outcome.account_nickname = settings.adduser;
    return outcome;
  }
  if (!settings.passwd.empty()) {
    outcome.mode = RunMode::Account;
    outcome.account_mode = "--passwd";
    outcome.account_nickname = settings.passwd;
    return outcome;
  }
  if (!number_fault.empty()) return Fail(number_fault);
  if (!proxy_fault.empty()) return Fail(proxy_fault);
  if (settings.io_threads != "auto" && settings.io_threads != "on" &&
      settings.io_threads != "off") {
    return Fail("invalid value for --io-threads: " + settings.io_threads + "\n");
  }
  if (settings.coalesce != "on" && settings.coalesce != "off") {
    return Fail("invalid value for --coalesce: " + settings.coalesce + "\n");
  }
  if (!Validate(settings)) {
    return Fail("argumentos inválidos: portas, match-size ou intervalos\n");
  }
  outcome.mode = RunMode::Server;
  return outcome;
}

const std::string& AnnouncedZoneHost(const Settings& settings) {
  return settings.zone_host.empty() ? settings.bind : settings.zone_host;
}

}  // namespace krv
