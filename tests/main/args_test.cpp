// The command line through the real binary: exit statuses and messages;
// and, in process, which mode and control socket the options select.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <string>
#include <vector>

#include "main/args.h"
#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

// The refusal of a value outside its range names the option, the range
// and the value given.
std::string OutOfRange(const std::string& option, const std::string& range,
                       const std::string& given) {
  return "argumentos inválidos: " + option + " " + range + " (recebido: " + given + ")\n";
}
const std::string kPorts = "deve estar entre 1 e 65535";

TEST(CommandLine, RefusalsAndHelp) {
  const std::string usage_first_line = "krvserv --bind 127.0.0.1 --port 6112 [--http-bind";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;       // exact standard error
    std::string out_head;  // start of standard output
  } cases[] = {
      {{"--match-size", "11"}, 2, OutOfRange("--match-size", "deve estar entre 1 e 10", "11"), ""},
      {{"--match-size", "0"}, 2, OutOfRange("--match-size", "deve estar entre 1 e 10", "0"), ""},
      {{"--bots", "-1"}, 2, OutOfRange("--bots", "deve ser 0 ou mais", "-1"), ""},
      {{"--selection-timeout", "0"}, 2,
       OutOfRange("--selection-timeout", "deve ser maior que 0", "0"), ""},
      {{"--bot-fill-interval", "-0.5"}, 2,
       OutOfRange("--bot-fill-interval", "deve ser maior que 0", "-0.5"), ""},
      {{"--rejoin-grace", "0"}, 2, OutOfRange("--rejoin-grace", "deve ser maior que 0", "0"), ""},
      {{"--launch-delay", "-1"}, 2, OutOfRange("--launch-delay", "deve ser 0 ou mais", "-1"), ""},
      {{"--port", "0"}, 2, OutOfRange("--port", kPorts, "0"), ""},
      {{"--port", "65536"}, 2, OutOfRange("--port", kPorts, "65536"), ""},
      // Never folded onto another port.
      {{"--port", "71648"}, 2, OutOfRange("--port", kPorts, "71648"), ""},
      {{"--port", "-1"}, 2, OutOfRange("--port", kPorts, "-1"), ""},
      {{"--http-port", "0"}, 2, OutOfRange("--http-port", kPorts, "0"), ""},
      {{"--http-port", "70000", "--no-http"}, 2, OutOfRange("--http-port", kPorts, "70000"), ""},
      {{"--zone-port", "0"}, 2, OutOfRange("--zone-port", kPorts, "0"), ""},
      {{"--http-per-subnet", "0"}, 2, OutOfRange("--http-per-subnet", "deve ser 1 ou mais", "0"),
       ""},
      {{"--pcap-size", "1K"}, 2, OutOfRange("--pcap-size", "deve estar entre 64K e 1024G", "1K"),
       ""},
      {{"--capture-size", "2T"}, 2, "invalid number for --capture-size: 2T\n", ""},
      {{"--capture-files", "0"}, 2, OutOfRange("--capture-files", "deve estar entre 1 e 100", "0"),
       ""},
      {{"--http-registrations-per-subnet", "0"}, 2,
       OutOfRange("--http-registrations-per-subnet", "deve ser 1 ou mais", "0"), ""},
      // The first value out of its range is the one named.
      {{"--port", "99999", "--match-size", "0"}, 2, OutOfRange("--port", kPorts, "99999"), ""},
      {{"--bots"}, 2, "missing value for --bots\n", ""},
      {{"--port", "6112", "--capture"}, 2, "missing value for --capture\n", ""},
      {{"--bogus"}, 2, "unknown arg: --bogus\n", ""},
      {{"--port=6112"}, 2, "unknown arg: --port=6112\n", ""},
      {{"-H"}, 2, "unknown arg: -H\n", ""},
      {{"--adduser", "alice", "--passwd", "bob"}, 2, "use somente --adduser ou --passwd\n", ""},
      {{"--trusted-proxy"}, 2, "missing value for --trusted-proxy\n", ""},
      {{"--trusted-proxy", "10.0.0.256"}, 2,
       "endereço inválido em --trusted-proxy: 10.0.0.256\n", ""},
      {{"--trusted-proxy", "10.0.0.1,localhost"}, 2,
       "endereço inválido em --trusted-proxy: localhost\n", ""},
      {{"--trusted-proxy", "10.0.0.1,"}, 2, "endereço inválido em --trusted-proxy: \n", ""},
      {{"--trusted-proxy", "::1,[::2]"}, 2, "endereço inválido em --trusted-proxy: [::2]\n", ""},
      {{"--trusted-proxy", "fe80::1%eth0"}, 2,
       "endereço inválido em --trusted-proxy: fe80::1%eth0\n", ""},
      {{"--match-size", "99", "--adduser", "alice", "--passwd", "bob"},
       2, "use somente --adduser ou --passwd\n", ""},
      {{"--port", "abc"}, 2, "invalid number for --port: abc\n", ""},
      {{"--match-size", "99999999999"}, 2, "invalid number for --match-size: 99999999999\n", ""},
      {{"--launch-delay", "soon"}, 2, "invalid number for --launch-delay: soon\n", ""},
      {{"--io-threads", "2"}, 2, "invalid value for --io-threads: 2\n", ""},
      {{"--io-threads"}, 2, "missing value for --io-threads\n", ""},
      {{"--coalesce", "yes"}, 2, "invalid value for --coalesce: yes\n", ""},
      // The first fault is reported, after the walk: a later --help still
      // acts, and "use somente" still wins.
      {{"--port", "x", "--bots", "y"}, 2, "invalid number for --port: x\n", ""},
      {{"--port", "x", "-h"}, 0, "", usage_first_line},
      {{"--port", "x", "--adduser", "a", "--passwd", "b"}, 2,
       "use somente --adduser ou --passwd\n", ""},
      // Account mode does not look at the numbers: the command itself runs
      // (and refuses the nickname before touching any file).
      {{"--match-size", "x", "--adduser", "ab"}, 2,
       "apelido inválido: use 3-24 letras, números, ponto, hífen ou sublinhado\n", ""},
      {{"--help"}, 0, "", usage_first_line},
      {{"--port", "6112", "-h"}, 0, "", usage_first_line},
      {{"-h", "--bogus"}, 0, "", usage_first_line},
      // Unknown arguments are met before a later --help.
      {{"--bogus", "-h"}, 2, "unknown arg: --bogus\n", ""},
      {{"--bind", "--port"}, 2, "bad --bind\n", ""},
      {{"--bind", "localhost", "--no-http"}, 2, "bad --bind\n", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const RunResult r = RunKrvserv(c.args);
    EXPECT_EQ(r.status, c.status) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
    EXPECT_EQ(r.out.substr(0, c.out_head.size()), c.out_head) << joined;
    if (c.out_head.empty()) {
      EXPECT_EQ(r.out, "") << joined;
    }
  }
}

TEST(CommandLine, UsageTextIsThreeLines) {
  const RunResult r = RunKrvserv({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "krvserv --bind 127.0.0.1 --port 6112 [--http-bind 127.0.0.1] [--http-port 8080] "
            "[--trusted-proxy ADDR] [--http-per-subnet 32] [--http-registrations-per-subnet 100] "
            "[--accounts-file data/accounts.json] [--web-file PATH] [--no-http] "
            "[--capture file.hex] [--pcap file.pcap] [--capture-size 64M] [--capture-files 5] "
            "[--pcap-size 64M] [--pcap-files 5] [--match-size 10] [--bots 9] "
            "[--bot-fill-interval 1] "
            "[--selection-timeout 10] [--launch-delay 5] [--rejoin-grace 900] "
            "[--zone-host HOST] [--zone-port 6112] [--offline-bots] [--peers-per-address 64] "
            "[--peers-per-subnet 256] [--login-timeout 30] [--silence-timeout 300] "
            "[--logins-per-address 4096] [--logins-per-subnet 16384] [--yield-silence 10] "
            "[--debug-rpcs] [--quiet] [--io-threads auto|on|off] [--coalesce on|off] "
            "[--control PATH|none] [--check]\n"
            "krvserv --adduser <apelido> [--accounts-file data/accounts.json]\n"
            "krvserv --passwd <apelido> [--accounts-file data/accounts.json]\n"
            "krvserv --deluser <apelido> [--accounts-file data/accounts.json]\n"
            "krvserv --list-users [--accounts-file data/accounts.json]\n"
            "krvserv --version\n");
}

TEST(CommandLine, ControlSocketPathFromTheOptionOrTheRuntimeDirectory) {
  Settings settings;
  EXPECT_EQ(ControlSocketPath(settings, nullptr), "");
  EXPECT_EQ(ControlSocketPath(settings, "/run/krvserv"), "/run/krvserv/control");
  EXPECT_EQ(ControlSocketPath(settings, "/run/a:/run/b"), "/run/a/control");
  EXPECT_EQ(ControlSocketPath(settings, ""), "");
  settings.control = "/tmp/ctl";
  EXPECT_EQ(ControlSocketPath(settings, "/run/krvserv"), "/tmp/ctl");
  settings.control = "none";
  EXPECT_EQ(ControlSocketPath(settings, "/run/krvserv"), "");
}

TEST(CommandLine, OneAccountCommandAtATime) {
  Settings settings;
  const char* deluser[] = {"krvserv", "--deluser", "ana", "--match-size", "99"};
  ParseOutcome outcome = ParseArgs(5, deluser, settings);
  EXPECT_EQ(outcome.mode, RunMode::Account);
  EXPECT_EQ(outcome.account_mode, "--deluser");
  EXPECT_EQ(outcome.account_nickname, "ana");
  const char* list[] = {"krvserv", "--list-users"};
  outcome = ParseArgs(2, list, settings);
  EXPECT_EQ(outcome.account_mode, "--list-users");
  const char* both[] = {"krvserv", "--list-users", "--adduser", "ana"};
  outcome = ParseArgs(4, both, settings);
  EXPECT_EQ(outcome.mode, RunMode::Exit);
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.err_text, "use somente um de --adduser, --passwd, --deluser ou --list-users\n");
}

// The project version, and the commit when the sources are a checkout; it
// acts where it is met, like --help.
TEST(CommandLine, VersionNamesTheReleaseAndTheCommit) {
  const std::string git = FindOnPath("git");
  const bool checkout =
      !git.empty() && RunProgram(git, {"-C", KRV_SOURCE_DIR, "rev-parse", "HEAD"}).status == 0;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--port", "x", "--version", "--bogus"},
        {"--adduser", "alice", "--version"}}) {
    const RunResult r = RunKrvserv(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (!checkout) {
      EXPECT_EQ(r.out, "krvserv 0.1.0\n");
      continue;
    }
    // "krvserv 0.1.0 (commit 1a2b3c4d5e6f)", "-dirty" after the hash when
    // the tree had changes; the hash names a commit of this checkout (the
    // build's, which later commits leave in the history).
    const std::string head = "krvserv 0.1.0 (commit ";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    const std::string hash = r.out.substr(head.size(), 12);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << r.out;
    const std::string rest = r.out.substr(head.size() + 12);
    EXPECT_TRUE(rest == ")\n" || rest == "-dirty)\n") << r.out;
    EXPECT_EQ(RunProgram(git, {"-C", KRV_SOURCE_DIR, "cat-file", "-e", hash + "^{commit}"}).status,
              0)
        << r.out;
  }
}

// Accepted settings start the server; the start line shows the port and
// SIGTERM ends it with status 0.
TEST(CommandLine, AcceptedSettingsStartTheServer) {
  const std::uint16_t port = FreePort();
  const std::vector<std::vector<std::string>> cases = {
      {"--match-size", "1", "--launch-delay", "0", "--http-port", "0"},
      {"--match-size", "10", "--bots", "0", "--bot-fill-interval", "0.01"},
      {"--match-size", " +5x", "--zone-port", "1", "--adduser", ""},
      {"--pcap-size", "64K", "--pcap-files", "100", "--capture-size", "1G",
       "--capture-files", "1"},
      {"--trusted-proxy", "127.0.0.1, 10.0.0.1", "--trusted-proxy", "192.0.2.1"},
      {"--io-threads", "on"},
      {"--io-threads", "off"},
      {"--coalesce", "off"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args = {"--no-http", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    ServerProcess server;
    ASSERT_TRUE(server.Start(args)) << joined << "\n" << server.Log();
    EXPECT_TRUE(server.WaitForLog("[krvserv] lobby udp://127.0.0.1:" + std::to_string(port) +
                                  " (Ctrl-C p/ sair)\n"))
        << server.Log();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << joined;
  }
}

TEST(CommandLine, BindFailureExitsWithStatusOne) {
  UdpSocket holder;  // bound without SO_REUSEADDR, so the server cannot share it
  const RunResult r =
      RunKrvserv({"--no-http", "--port", std::to_string(holder.local_port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bind: Address already in use\n");
}

// A port a running server holds cannot be bound by a second process, so no
// other local program can take over the clients' datagrams.
TEST(CommandLine, ASecondServerCannotShareThePort) {
  const std::uint16_t port = FreePort();
  ServerProcess first;
  ASSERT_TRUE(first.Start({"--no-http", "--port", std::to_string(port)})) << first.Log();
  const RunResult second = RunKrvserv({"--no-http", "--port", std::to_string(port)});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "bind: Address already in use\n");
  EXPECT_EQ(first.Stop(SIGTERM), 0);
}

// --check does what a start checks, serves nothing and writes nothing, and
// ends with the status the start would have ended with.
TEST(CommandLine, CheckIsADryRunEndingAsAStartWould) {
  TempDir dir;
  const std::uint16_t port = FreePort();
  std::uint16_t http_port = FreePort();
  while (http_port == port) http_port = FreePort();
  const std::string accounts = dir.File("data/accounts.json");
  const std::vector<std::string> base = {"--check", "--port", std::to_string(port),
                                         "--http-port", std::to_string(http_port),
                                         "--accounts-file", accounts};
  WriteFile(dir.File("broken.json"), "[{}]");
  UdpSocket taken_udp;  // a UDP port already in use
  const int taken_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in tcp{};
  tcp.sin_family = AF_INET;
  tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken_tcp, reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp), 0);
  ASSERT_EQ(::listen(taken_tcp, 1), 0);
  socklen_t len = sizeof tcp;
  ASSERT_EQ(::getsockname(taken_tcp, reinterpret_cast<sockaddr*>(&tcp), &len), 0);
  const std::string busy_tcp = std::to_string(ntohs(tcp.sin_port));
  const std::string busy_udp = std::to_string(taken_udp.local_port());
  const struct {
    std::vector<std::string> extra;
    int status;
    std::string err_part;
  } cases[] = {
      {{}, 0, ""},
      {{"--no-http", "--accounts-file", dir.File("broken.json")}, 0, ""},
      {{"--accounts-file", dir.File("broken.json")}, 1, "accounts.json inválido"},
      {{"--port", busy_udp}, 1, "udp 127.0.0.1:" + busy_udp + ": bind: Address already in use"},
      {{"--http-port", busy_tcp}, 1, "http 127.0.0.1:" + busy_tcp + ": bind: Address already in use"},
      {{"--http-bind", "localhost"}, 1, "endereço HTTP inválido"},
      {{"--bind", "localhost"}, 2, "bad --bind"},
      {{"--bind", "localhost", "--port", busy_udp}, 2, "bad --bind"},
      {{"--match-size", "0"}, 2, "--match-size deve estar entre 1 e 10"},
      {{"--bot-fill", "1"}, 2, "unknown arg: --bot-fill"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    const RunResult r = RunKrvserv(args, dir.path());
    EXPECT_EQ(r.status, c.status) << joined << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << joined;
      EXPECT_NE(r.out.find("\n--port " + std::to_string(port) + "\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n--pcap-size 64M\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("krvserv --check: tudo certo\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << joined << r.err;
    }
  }
  // A dry run leaves no file behind, and the ports it checked are free.
  EXPECT_FALSE(std::filesystem::exists(dir.File("data")));
  ServerProcess server;
  EXPECT_TRUE(server.Start({"--port", std::to_string(port), "--http-port",
                            std::to_string(http_port), "--accounts-file", accounts}))
      << server.Log();
  EXPECT_EQ(server.Stop(), 0);
  ::close(taken_tcp);
}

}  // namespace
}  // namespace krv::test
