// The command line through the real binary: exit statuses and messages.
#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/udp.h"

namespace krv::test {
namespace {

const char kInvalid[] = "argumentos inválidos: portas, match-size ou intervalos\n";

TEST(CommandLine, RefusalsAndHelp) {
  const std::string usage_first_line = "krvserv --bind 127.0.0.1 --port 6112 [--http-bind";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;       // exact standard error
    std::string out_head;  // start of standard output
  } cases[] = {
      {{"--match-size", "11"}, 2, kInvalid, ""},
      {{"--match-size", "0"}, 2, kInvalid, ""},
      {{"--bots", "-1"}, 2, kInvalid, ""},
      {{"--selection-timeout", "0"}, 2, kInvalid, ""},
      {{"--bot-fill-interval", "-0.5"}, 2, kInvalid, ""},
      {{"--rejoin-grace", "0"}, 2, kInvalid, ""},
      {{"--launch-delay", "-1"}, 2, kInvalid, ""},
      {{"--port", "0"}, 2, kInvalid, ""},
      {{"--port", "65536"}, 2, kInvalid, ""},
      {{"--http-port", "0"}, 2, kInvalid, ""},
      {{"--http-per-subnet", "0"}, 2, kInvalid, ""},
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
            "[--trusted-proxy ADDR] [--http-per-subnet 32] "
            "[--accounts-file data/accounts.json] [--web-file PATH] [--no-http] "
            "[--capture file.hex] [--pcap file.pcap] [--match-size 10] [--bots 9] "
            "[--bot-fill-interval 1] "
            "[--selection-timeout 10] [--launch-delay 5] [--rejoin-grace 900] "
            "[--zone-host HOST] [--zone-port 6112] [--offline-bots] [--peers-per-address 64] "
            "[--peers-per-subnet 256] [--login-timeout 30] [--silence-timeout 300] [--debug-rpcs] "
            "[--quiet] [--io-threads auto|on|off] [--coalesce on|off]\n"
            "krvserv --adduser <apelido> [--accounts-file data/accounts.json]\n"
            "krvserv --passwd <apelido> [--accounts-file data/accounts.json]\n"
            "krvserv --version\n");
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

// Accepted settings start the server; the start line shows the port as
// stored (modulo 65536) and SIGTERM ends it with status 0.
TEST(CommandLine, AcceptedSettingsStartTheServer) {
  const std::uint16_t port = FreePort();
  const std::vector<std::vector<std::string>> cases = {
      {"--match-size", "1", "--launch-delay", "0", "--http-port", "0"},
      {"--match-size", "10", "--bots", "0", "--bot-fill-interval", "0.01"},
      {"--port", std::to_string(port + 65536)},
      {"--match-size", " +5x", "--zone-port", "0", "--adduser", ""},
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

}  // namespace
}  // namespace krv::test
