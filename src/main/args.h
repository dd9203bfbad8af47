// The command line. Every setting starts at its default; options are matched
// whole, byte for byte, left to right, the last occurrence winning. The
// outcome says which mode runs, or which message and exit status end the
// process before anything starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admission/peer_table.h"

namespace krv {

// A recording's default bound: five files of 64 MiB, the live one included.
inline constexpr std::uint64_t kDefaultRecordingBytes = 64ull << 20;
inline constexpr int kDefaultRecordingFiles = 5;
inline constexpr std::uint64_t kMinRecordingBytes = 64ull << 10;
inline constexpr std::uint64_t kMaxRecordingBytes = 1ull << 40;
inline constexpr int kMaxRecordingFiles = 100;

struct Settings {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 6112;
  std::string http_bind = "127.0.0.1";
  std::uint16_t http_port = 8080;
  std::string accounts_file = "data/accounts.json";
  std::string web_file;
  bool no_http = false;
  std::string capture;
  // --pcap: a recording of every datagram received and sent, for Wireshark.
  std::string pcap;
  // Each recording is bounded: once its file would pass the size, it is
  // renamed to NAME.1 (the older ones shifting up to NAME.<files-1>, the
  // oldest dropped) and a fresh NAME started.
  std::uint64_t capture_size = kDefaultRecordingBytes;
  int capture_files = kDefaultRecordingFiles;
  std::uint64_t pcap_size = kDefaultRecordingBytes;
  int pcap_files = kDefaultRecordingFiles;
  int match_size = 10;
  int bots = 9;
  double bot_fill_interval = 1;
  double selection_timeout = 10;
  double launch_delay = 5;
  double rejoin_grace = 900;
  // Host announced to players when a match begins; empty means the --bind
  // text.
  std::string zone_host;
  std::uint16_t zone_port = 6112;
  bool offline_bots = false;
  // --debug-rpcs: obey "DebugEndMatch", which ends every match; for test
  // servers only.
  bool debug_rpcs = false;
  // The peer table's bounds on entries without a login: per IPv4 address
  // and per /24, and how long an established one may wait to log in; and
  // how long any peer may stay silent.
  int peers_per_address = static_cast<int>(kPeersPerAddress);
  int peers_per_subnet = static_cast<int>(kPeersPerSubnet);
  double login_timeout = kPeerLoginSeconds;
  double silence_timeout = kPeerSilenceSeconds;
  // In a full table: the logged-in entries one address and one /24 may hold
  // before a newcomer takes the place of one of theirs, and how long a
  // logged-in peer may stay silent before a newcomer may take its place.
  int logins_per_address = static_cast<int>(kLoginsPerAddress);
  int logins_per_subnet = static_cast<int>(kLoginsPerSubnet);
  double yield_silence = kPeerYieldSeconds;
  // Leave the per-message and per-RPC lines out of the log.
  bool quiet = false;
  // --io-threads: "on" (socket work on threads of its own: a receiver and
  // one to four senders), "off" (all of it on the lobby thread) or "auto".
  std::string io_threads = "auto";
  // --coalesce: "on" (the messages due to a peer in a turn share datagrams
  // of up to kCoalesceBytes) or "off" (one message per datagram).
  std::string coalesce = "on";
  std::string adduser;
  std::string passwd;
  // --trusted-proxy, repeatable or a comma list: IPv4 or IPv6 addresses.
  std::vector<std::string> trusted_proxies;
  // --http-per-subnet: most HTTP connections open from one /24 (IPv6:
  // /48), the trusted proxies aside.
  int http_per_subnet = 32;
  // --control: the control socket's path, "none" for none; empty when not
  // given (see ControlSocketPath).
  std::string control;
  // --deluser NICK, --list-users: the account commands beside --adduser.
  std::string deluser;
  bool list_users = false;
  // --check: check the settings, the files and the sockets, print the
  // settings and exit, as a start would, without serving.
  bool check = false;
  // --http-registrations-per-subnet: accounts one /24 (IPv6: /48) may
  // register a day, all its addresses together.
  int http_registrations_per_subnet = 100;
};

enum class RunMode { Server, Account, Exit };

struct ParseOutcome {
  RunMode mode = RunMode::Server;
  // Account mode: "--adduser", "--passwd", "--deluser" or "--list-users",
  // and the nickname (empty for --list-users).
  std::string account_mode;
  std::string account_nickname;
  // Exit: what to print (stdout for the usage text, stderr otherwise) and
  // the status to exit with.
  int exit_status = 0;
  std::string out_text;
  std::string err_text;
};

extern const char* const kUsageText;

ParseOutcome ParseArgs(int argc, const char* const* argv, Settings& settings);

// The control socket's path: --control, "none" turning it off; without the
// option, "control" in the runtime directory systemd names in
// `runtime_directory` (the first of a colon-separated list), else none.
// Empty for none.
std::string ControlSocketPath(const Settings& settings, const char* runtime_directory);
// The settings as the server would run with them, one "name value" line
// each, for --check.
std::string DescribeSettings(const Settings& settings);

// The host that "BeginMatch" announces: --zone-host, or else the --bind text.
const std::string& AnnouncedZoneHost(const Settings& settings);

}  // namespace krv
