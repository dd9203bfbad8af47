#include "main/args.h"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "http_server/client_address.h"
#include "main/version.h"

namespace krv {

const char* const kUsageText =
    "krvserv --bind 127.0.0.1 --port 6112 [--http-bind 127.0.0.1] [--http-port 8080] "
    "[--trusted-proxy ADDR] [--http-per-subnet 32] [--http-registrations-per-subnet 100] "
    "[--accounts-file data/accounts.json] [--web-file PATH] [--no-http] [--capture file.hex] "
    "[--pcap file.pcap] [--capture-size 64M] [--capture-files 5] [--pcap-size 64M] "
    "[--pcap-files 5] "
    "[--match-size 10] [--bots 9] [--bot-fill-interval 1] [--selection-timeout 10] "
    "[--launch-delay 5] [--rejoin-grace 900] [--zone-host HOST] [--zone-port 6112] "
    "[--offline-bots] [--peers-per-address 64] [--peers-per-subnet 256] [--login-timeout 30] "
    "[--silence-timeout 300] [--logins-per-address 4096] [--logins-per-subnet 16384] "
    "[--yield-silence 10] [--debug-rpcs] [--quiet] [--io-threads auto|on|off] "
    "[--coalesce on|off] [--control PATH|none] [--check]\n"
    "krvserv --adduser <apelido> [--accounts-file data/accounts.json]\n"
    "krvserv --passwd <apelido> [--accounts-file data/accounts.json]\n"
    "krvserv --deluser <apelido> [--accounts-file data/accounts.json]\n"
    "krvserv --list-users [--accounts-file data/accounts.json]\n"
    "krvserv --version";

namespace {

// Every refusal ends with status 2 and text for stderr. The message must bring its own newline,
// and the caller's settings may already be partly filled.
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
  // strtol sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // look out of range.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // An end pointer still at the start means no digits were read. The int bounds matter where long
  // is wider: 3000000000 fits a 64-bit long without ERANGE but not an int. "12abc" gives 12, "abc"
  // gives none.
  if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// Takes the longest prefix strtod understands, so "1e3" is 1000 and "0.5s" is 0.5. The words "inf"
// and "nan" are refused, and so is "1e999", which overflows to infinity.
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
    // With no comma left the count is npos and substr takes the rest. After a trailing comma start
    // equals the length, which substr accepts, giving one last empty entry.
    std::string entry = text.substr(start, comma == std::string::npos ? comma : comma - start);
    entry.erase(0, entry.find_first_not_of(' '));
    // For an entry that was all blanks, the line above has removed everything; npos + 1 then wraps
    // to 0, and erasing from 0 is valid on an empty string.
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

// The texts of the numeric options as given, for the message of the first
// one out of its range.
using GivenTexts = std::map<std::string, std::string>;

std::string Given(const GivenTexts& given, const std::string& option) {
  const auto text = given.find(option);
  return text == given.end() ? std::string() : text->second;
}

std::string OutOfRange(const GivenTexts& given, const std::string& option,
                       const std::string& range) {
  return "argumentos inválidos: " + option + " " + range + " (recebido: " +
         Given(given, option) + ")\n";
}

// The first setting outside its range, as the message that names it and
// the range; empty when every one is inside.
std::string Validate(const Settings& s, const GivenTexts& given) {
  const auto between = [](long long low, long long high) {
    return "deve estar entre " + std::to_string(low) + " e " + std::to_string(high);
  };
  const std::string positive = "deve ser maior que 0";
  const struct IntRule {
    const char* option;
    long long value;
    long long low;
    long long high;
  } int_rules[] = {
      {"--match-size", s.match_size, 1, 10},
      {"--bots", s.bots, 0, INT_MAX},
      {"--peers-per-address", s.peers_per_address, 1, INT_MAX},
      {"--peers-per-subnet", s.peers_per_subnet, 1, INT_MAX},
      {"--logins-per-address", s.logins_per_address, 1, INT_MAX},
      {"--logins-per-subnet", s.logins_per_subnet, 1, INT_MAX},
      {"--http-per-subnet", s.http_per_subnet, 1, INT_MAX},
      {"--http-registrations-per-subnet", s.http_registrations_per_subnet, 1, INT_MAX},
      {"--capture-files", s.capture_files, 1, kMaxRecordingFiles},
      {"--pcap-files", s.pcap_files, 1, kMaxRecordingFiles},
  };
  for (const IntRule& rule : int_rules) {
    if (rule.value >= rule.low && rule.value <= rule.high) continue;
    if (rule.high == INT_MAX) {
      return OutOfRange(given, rule.option,
                        rule.low == 0 ? "deve ser 0 ou mais" : "deve ser 1 ou mais");
    }
    return OutOfRange(given, rule.option, between(rule.low, rule.high));
  }
  const struct DoubleRule {
    const char* option;
    double value;
    bool zero_allowed;
  } double_rules[] = {
      {"--bot-fill-interval", s.bot_fill_interval, false},
      {"--selection-timeout", s.selection_timeout, false},
      {"--launch-delay", s.launch_delay, true},
      {"--rejoin-grace", s.rejoin_grace, false},
      {"--login-timeout", s.login_timeout, false},
      {"--silence-timeout", s.silence_timeout, false},
      {"--yield-silence", s.yield_silence, false},
  };
  for (const DoubleRule& rule : double_rules) {
    if (rule.zero_allowed ? rule.value >= 0 : rule.value > 0) continue;
    return OutOfRange(given, rule.option, rule.zero_allowed ? "deve ser 0 ou mais" : positive);
  }
  // The ports were range-checked as they were read; 0 is left to here,
  // since --no-http lets the HTTP port be 0.
  const std::string ports = between(1, 65535);
  if (s.port == 0) return OutOfRange(given, "--port", ports);
  if (s.http_port == 0 && !s.no_http) return OutOfRange(given, "--http-port", ports);
  if (s.zone_port == 0) return OutOfRange(given, "--zone-port", ports);
  return {};
}

// A byte count: a whole number with an optional K, M or G (powers of
// 1024). None when the text is not that or the count does not fit.
std::optional<std::uint64_t> ByteCount(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) return std::nullopt;
  std::uint64_t value = std::stoull(text.substr(0, digits));
  const std::string suffix = text.substr(digits);
  if (suffix == "K" || suffix == "k") {
    value <<= 10;
  } else if (suffix == "M" || suffix == "m") {
    value <<= 20;
  } else if (suffix == "G" || suffix == "g") {
    value <<= 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + "G";
  if (bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + "M";
  if (bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + "K";
  return std::to_string(bytes);
}

}  // namespace

ParseOutcome ParseArgs(int argc, const char* const* argv, Settings& settings) {
  settings = Settings{};
  // A value that holds no number is reported only where the numbers matter:
  // once the walk has ended (a later --help still acts), and in server mode
  // (account mode does not look at them).
  std::string number_fault;
  std::string range_fault;
  std::string proxy_fault;
  GivenTexts given;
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
    std::uint64_t* size_target = nullptr;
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
    } else if (arg == "--list-users") {
      settings.list_users = true;
      continue;
    } else if (arg == "--control") {
      text_target = &settings.control;
    } else if (arg == "--deluser") {
      text_target = &settings.deluser;
    } else if (arg == "--check") {
      settings.check = true;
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
    } else if (arg == "--capture-size") {
      size_target = &settings.capture_size;
    } else if (arg == "--pcap-size") {
      size_target = &settings.pcap_size;
    } else if (arg == "--capture-files") {
      int_target = &settings.capture_files;
    } else if (arg == "--pcap-files") {
      int_target = &settings.pcap_files;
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
    } else if (arg == "--http-registrations-per-subnet") {
      int_target = &settings.http_registrations_per_subnet;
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
    } else if (arg == "--logins-per-address") {
      int_target = &settings.logins_per_address;
    } else if (arg == "--logins-per-subnet") {
      int_target = &settings.logins_per_subnet;
    } else if (arg == "--yield-silence") {
      double_target = &settings.yield_silence;
    } else {
      return Fail("unknown arg: " + arg + "\n");
    }
    const std::optional<std::string> text = value();
    if (!text) return Fail("missing value for " + arg + "\n");
    given[arg] = *text;
    if (text_target != nullptr) {
      *text_target = *text;
    } else if (size_target != nullptr) {
      const std::optional<std::uint64_t> bytes = ByteCount(*text);
      if (!bytes) {
        if (number_fault.empty()) number_fault = NotANumber(arg, *text);
        continue;
      }
      *size_target = *bytes;
      if ((*bytes < kMinRecordingBytes || *bytes > kMaxRecordingBytes) && range_fault.empty()) {
        range_fault = OutOfRange(given, arg,
                                 "deve estar entre " + SizeText(kMinRecordingBytes) + " e " +
                                     SizeText(kMaxRecordingBytes));
      }
    } else if (port_target != nullptr || int_target != nullptr) {
      const std::optional<int> number = LeadingInt(*text);
      if (!number) {
        if (number_fault.empty()) number_fault = NotANumber(arg, *text);
        continue;
      }
      if (port_target != nullptr) {
        // A port past 65535 is refused, never folded onto another one.
        if ((*number < 0 || *number > 65535) && range_fault.empty()) {
          range_fault = OutOfRange(given, arg, "deve estar entre 1 e 65535");
        }
        *port_target = static_cast<std::uint16_t>(std::clamp(*number, 0, 65535));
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
  const int account_commands = !settings.adduser.empty() + !settings.passwd.empty() +
                               !settings.deluser.empty() + settings.list_users;
  if (account_commands > 1) {
    return Fail("use somente um de --adduser, --passwd, --deluser ou --list-users\n");
  }
  if (!settings.deluser.empty()) {
    outcome.mode = RunMode::Account;
    outcome.account_mode = "--deluser";
    outcome.account_nickname = settings.deluser;
    return outcome;
  }
  if (settings.list_users) {
    outcome.mode = RunMode::Account;
    outcome.account_mode = "--list-users";
    return outcome;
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
  if (!range_fault.empty()) return Fail(range_fault);
  if (std::string fault = Validate(settings, given); !fault.empty()) return Fail(std::move(fault));
  outcome.mode = RunMode::Server;
  return outcome;
}

std::string ControlSocketPath(const Settings& settings, const char* runtime_directory) {
  if (settings.control == "none") return "";
  if (!settings.control.empty()) return settings.control;
  if (runtime_directory == nullptr) return "";
  const std::string directories = runtime_directory;
  const std::string first = directories.substr(0, directories.find(':'));
  return first.empty() ? "" : first + "/control";
}

std::string DescribeSettings(const Settings& s) {
  std::string out;
  const auto line = [&out](const char* name, const std::string& value) {
    out += name;
    out += ' ';
    out += value;
    out += '\n';
  };
  const auto number = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return std::string(text);
  };
  const auto flag = [](bool on) { return std::string(on ? "sim" : "não"); };
  line("--bind", s.bind);
  line("--port", std::to_string(s.port));
  line("--no-http", flag(s.no_http));
  line("--http-bind", s.http_bind);
  line("--http-port", std::to_string(s.http_port));
  std::string proxies;
  for (const std::string& proxy : s.trusted_proxies) {
    proxies += (proxies.empty() ? "" : ",") + proxy;
  }
  line("--trusted-proxy", proxies.empty() ? "(nenhum)" : proxies);
  line("--http-per-subnet", std::to_string(s.http_per_subnet));
  line("--http-registrations-per-subnet", std::to_string(s.http_registrations_per_subnet));
  line("--accounts-file", s.accounts_file);
  line("--web-file", s.web_file.empty() ? "(procurada nos caminhos de sempre)" : s.web_file);
  line("--capture", s.capture.empty() ? "(desligada)" : s.capture);
  line("--capture-size", SizeText(s.capture_size));
  line("--capture-files", std::to_string(s.capture_files));
  line("--pcap", s.pcap.empty() ? "(desligado)" : s.pcap);
  line("--pcap-size", SizeText(s.pcap_size));
  line("--pcap-files", std::to_string(s.pcap_files));
  line("--match-size", std::to_string(s.match_size));
  line("--bots", std::to_string(s.bots));
  line("--bot-fill-interval", number(s.bot_fill_interval));
  line("--selection-timeout", number(s.selection_timeout));
  line("--launch-delay", number(s.launch_delay));
  line("--rejoin-grace", number(s.rejoin_grace));
  line("--zone-host", AnnouncedZoneHost(s));
  line("--zone-port", std::to_string(s.zone_port));
  line("--offline-bots", flag(s.offline_bots));
  line("--peers-per-address", std::to_string(s.peers_per_address));
  line("--peers-per-subnet", std::to_string(s.peers_per_subnet));
  line("--login-timeout", number(s.login_timeout));
  line("--silence-timeout", number(s.silence_timeout));
  line("--logins-per-address", std::to_string(s.logins_per_address));
  line("--logins-per-subnet", std::to_string(s.logins_per_subnet));
  line("--yield-silence", number(s.yield_silence));
  line("--debug-rpcs", flag(s.debug_rpcs));
  line("--quiet", flag(s.quiet));
  line("--io-threads", s.io_threads);
  line("--coalesce", s.coalesce);
  line("--control", s.control.empty() ? "(em $RUNTIME_DIRECTORY, se houver)" : s.control);
  return out;
}

// Returns a reference into settings, which must outlive its use.
const std::string& AnnouncedZoneHost(const Settings& settings) {
  return settings.zone_host.empty() ? settings.bind : settings.zone_host;
}

}  // namespace krv
