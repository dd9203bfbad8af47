// The control socket and krvctl against the real binary: the players and
// rooms of a match start of 20 clients, a kick that takes one client and no
// other, an address ban that silences that address at once, holds across a
// restart and ends on time, a uid ban that refuses the login, JSON that
// parses, a peer of another user refused, a malformed ban file that keeps
// the last good list, what may and may not lie at the socket's path, and
// the account commands beside a running server.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lobby/rpc_args.h"
#include "protocol/protocol.h"
#include "support/metrics_reader.h"
#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kOtherHost = 0x7f000002;  // 127.0.0.2

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ControlE2e : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}) {
    port_ = FreePort();
    http_port_ = FreePort();
    std::vector<std::string> args = {"--port", std::to_string(port_), "--http-port",
                                     std::to_string(http_port_), "--accounts-file",
                                     dir_.File("state/accounts.json"), "--control", Socket(),
                                     "--selection-timeout", "60", "--bots", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(args)) << server_.Log();
    ASSERT_TRUE(server_.WaitForLog("controle: unix:")) << server_.Log();
  }
  std::string Socket() const { return dir_.File("control"); }
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", Socket()});
    return RunProgram(KRVCTL_BINARY, args);
  }
  // A client that completed the handshake and logged in as `uid`.
  std::unique_ptr<TestClient> LogIn(std::int64_t uid, std::uint32_t source = 0x7f000001) {
    auto client = std::make_unique<TestClient>(port_, source);
    EXPECT_TRUE(client->Handshake(next_peer_num_++));
    client->SendRpc("ClientLogin", LoginArgs(uid));
    EXPECT_TRUE(client->WaitRpc("PartySize")) << "uid " << uid;
    return client;
  }
  // The client id the log gave this uid's latest login.
  std::int32_t ClientIdOf(std::int64_t uid) const {
    const std::string log = server_.Log();
    const std::string tail = " uid=" + std::to_string(uid) + " known_session=";
    const auto at = log.rfind(tail);
    if (at == std::string::npos) return -1;
    const auto id_at = log.rfind("clientId=", at);
    return std::stoi(log.substr(id_at + 9, at - id_at - 9));
  }
  // JSON.parse of the text by node, and `expression` of the value printed
  // as `expected`; node comes with the browser test's dependencies.
  void ExpectJson(const std::string& json, const std::string& expression,
                  const std::string& expected) {
    const std::string node = FindOnPath("node");
    if (node.empty()) {
      EXPECT_EQ(json.front(), '{') << json;
      return;
    }
    WriteFile(dir_.File("reply.json"), json);
    const RunResult run = RunProgram(
        node, {"-e", "const v = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
                     " console.log(" + expression + ");",
               dir_.File("reply.json")});
    EXPECT_EQ(run.status, 0) << run.err << json;
    EXPECT_EQ(run.out, expected + "\n") << expression;
  }

  TempDir dir_;
  ServerProcess server_;
  std::uint16_t port_ = 0;
  std::uint16_t http_port_ = 0;
  std::int32_t next_peer_num_ = 1;
};

TEST_F(ControlE2e, ShowsEveryPlayerAndRoomOfAMatchStartAndKicksOneClientOnly) {
  Start({"--match-size", "10"});
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(LogIn(500 + i));
    clients.back()->SendRpc("JPR", MakeInt32Args(1));
  }
  ASSERT_TRUE(server_.WaitForLog("seleção iniciada", std::chrono::seconds(10), 2)) << server_.Log();

  const RunResult players = Ctl({"players"});
  ASSERT_EQ(players.status, 0) << players.err;
  EXPECT_EQ(Count(players.out, "127.0.0.1:"), 20) << players.out;
  EXPECT_NE(players.out.find("20 jogador(es)"), std::string::npos) << players.out;
  EXPECT_EQ(Count(players.out, "seleção"), 20) << players.out;
  const RunResult rooms = Ctl({"rooms"});
  ASSERT_EQ(rooms.status, 0) << rooms.err;
  EXPECT_EQ(Count(rooms.out, "10+0 bots/10"), 2) << rooms.out;
  EXPECT_NE(rooms.out.find("2 sala(s)"), std::string::npos) << rooms.out;

  const RunResult json_players = Ctl({"--json", "players"});
  ASSERT_EQ(json_players.status, 0) << json_players.err;
  ExpectJson(json_players.out, "v.players.length", "20");
  ExpectJson(Ctl({"--json", "rooms"}).out, "v.rooms.map(r => r.clients.length).join()", "10,10");
  ExpectJson(Ctl({"--json", "status"}).out, "v.players_online", "20");

  const std::int32_t kicked = ClientIdOf(500);
  ASSERT_GT(kicked, 0);
  const RunResult kick = Ctl({"kick", std::to_string(kicked), "teste", "de", "kick"});
  EXPECT_EQ(kick.status, 0) << kick.err;
  const auto disconnect = clients[0]->WaitSystem(kSysDisconnect, milliseconds(2000));
  ASSERT_TRUE(disconnect);
  const std::string reason(disconnect->body.begin(), disconnect->body.end());
  EXPECT_NE(reason.find("teste de kick"), std::string::npos);
  EXPECT_TRUE(server_.WaitForLog("controle: cliente " + std::to_string(kicked) + " (uid 500, "))
      << server_.Log();
  for (std::size_t i = 1; i < clients.size(); ++i) {
    EXPECT_FALSE(clients[i]->WaitSystem(kSysDisconnect, milliseconds(0))) << i;
  }
  EXPECT_TRUE(clients[1]->Ping());
  const RunResult after = Ctl({"players"});
  EXPECT_EQ(Count(after.out, "127.0.0.1:"), 19) << after.out;
  // Its seat went with it: the room shows nine players.
  EXPECT_EQ(Count(Ctl({"rooms"}).out, "9+0 bots/10"), 1);

  EXPECT_EQ(Ctl({"kick", std::to_string(kicked)}).status, 1);
  EXPECT_EQ(Ctl({"kick"}).status, 2);
  EXPECT_EQ(Ctl({"frobnicate"}).status, 2);
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(ControlE2e, AddressBanSilencesAtOnceSurvivesARestartAndEnds) {
  Start();
  auto banned = LogIn(600, kOtherHost);
  auto other = LogIn(601);
  const auto before = ReadMetric(http_port_, "krvserv_peers");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 2u);

  const RunResult ban = Ctl({"ban", "127.0.0.2", "6s", "flood"});
  ASSERT_EQ(ban.status, 0) << ban.err;
  EXPECT_TRUE(server_.WaitForLog("controle: ban de 127.0.0.2 (até ")) << server_.Log();
  EXPECT_TRUE(banned->WaitSystem(kSysDisconnect, milliseconds(2000)));
  EXPECT_FALSE(banned->Ping(milliseconds(300)));
  EXPECT_FALSE(banned->Connect(99, milliseconds(300)));
  EXPECT_TRUE(other->Ping());
  ASSERT_TRUE(WaitForMetric(http_port_, "krvserv_datagrams_banned_total",
                            [](std::uint64_t n) { return n >= 2; }));
  ASSERT_TRUE(WaitForMetric(http_port_, "krvserv_peers", [](std::uint64_t n) { return n == 1; }));

  EXPECT_EQ(server_.Stop(), 0);
  Start();
  EXPECT_TRUE(server_.WaitForLog("bans lidos: " + dir_.File("state/bans.txt") + " (1)"))
      << server_.Log();
  TestClient after_restart(port_, kOtherHost);
  EXPECT_FALSE(after_restart.Connect(5, milliseconds(300)));
  EXPECT_NE(Ctl({"bans"}).out.find("127.0.0.2"), std::string::npos);

  ASSERT_TRUE(server_.WaitForLog("ban de 127.0.0.2 expirou", std::chrono::seconds(10)))
      << server_.Log();
  EXPECT_TRUE(after_restart.Handshake(6));
  EXPECT_NE(Ctl({"bans"}).out.find("0 ban(s)"), std::string::npos);
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(ControlE2e, UidBanRefusesTheLogin) {
  Start();
  ASSERT_EQ(Ctl({"ban", "uid:77", "apelido", "ofensivo"}).status, 0);
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(1));
  client.SendRpc("ClientLogin", LoginArgs(77));
  EXPECT_FALSE(client.WaitRpc("PartySize", milliseconds(500)));
  EXPECT_TRUE(server_.WaitForLog("ClientLogin recusado: uid 77 banido")) << server_.Log();
  EXPECT_EQ(Ctl({"unban", "uid:77"}).status, 0);
  client.SendRpc("ClientLogin", LoginArgs(77));
  EXPECT_TRUE(client.WaitRpc("PartySize"));
  EXPECT_EQ(Ctl({"unban", "uid:77"}).status, 1);
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(ControlE2e, MalformedBanFileKeepsTheLastGoodList) {
  Start();
  ASSERT_EQ(Ctl({"ban", "198.51.100.0/24"}).status, 0);
  WriteFile(dir_.File("state/bans.txt"), "198.51.100.0/24 ontem -\n");
  const RunResult reload = Ctl({"reload"});
  EXPECT_EQ(reload.status, 1);
  EXPECT_NE(reload.err.find("linha 1"), std::string::npos) << reload.err;
  EXPECT_TRUE(server_.WaitForLog("seguem valendo os 1 bans anteriores")) << server_.Log();
  EXPECT_NE(Ctl({"bans"}).out.find("198.51.100.0/24"), std::string::npos);
  // Changes wait until the file loads: a save would throw the edit away.
  EXPECT_EQ(Ctl({"ban", "uid:5"}).status, 1);
  WriteFile(dir_.File("state/bans.txt"), "uid:5 2027-01-01T00:00:00Z -\n");
  EXPECT_EQ(Ctl({"reload"}).status, 0);
  const RunResult listed = Ctl({"--json", "bans"});
  EXPECT_NE(listed.out.find("\"target\":\"uid:5\""), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("198.51.100"), std::string::npos) << listed.out;
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(ControlE2e, SocketIsPrivateAndAnotherUsersPeerIsRefused) {
  Start();
  struct stat st {};
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  {
    // A line past the bound is refused, not read on without end.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Socket().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string flood(4096, 'x');
    ASSERT_EQ(::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(flood.size()));
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[256] = {};
    const ssize_t got = ::recv(fd, reply, sizeof reply - 1, MSG_WAITALL);
    ::close(fd);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(reply).rfind("erro\nlinha longa demais (máx. 1024 bytes)", 0), 0u)
        << reply;
  }
  const std::string setpriv = FindOnPath("setpriv");
  if (::geteuid() != 0 || setpriv.empty()) {
    EXPECT_EQ(server_.Stop(), 0);
    GTEST_SKIP() << "needs root and setpriv to connect as another user";
  }
  // Past the file's mode, the server's own check still refuses.
  ASSERT_EQ(::chmod(Socket().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const RunResult refused = RunProgram(
      setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", KRVCTL_BINARY, "-s",
                Socket(), "players"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("acesso negado"), std::string::npos) << refused.err;
  EXPECT_TRUE(server_.WaitForLog("controle: conexão do uid 65534 recusada")) << server_.Log();
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(ControlE2e, AStaleSocketIsReplacedAndAnythingElseRefused) {
  // A socket nobody listens on any more, as a killed server leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  Start();
  EXPECT_EQ(Ctl({"status"}).status, 0);

  const std::vector<std::string> second = {"--port", std::to_string(FreePort()), "--no-http",
                                           "--control", Socket()};
  const RunResult live = RunKrvserv(second);
  EXPECT_EQ(live.status, 1);
  EXPECT_NE(live.err.find("já é o socket de um servidor em execução"), std::string::npos)
      << live.err;
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_NE(::access(Socket().c_str(), F_OK), 0);  // removed at the stop

  WriteFile(Socket(), "not a socket");
  const RunResult file = RunKrvserv(second);
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find("existe e não é um socket"), std::string::npos) << file.err;
  EXPECT_EQ(ReadFile(Socket()), "not a socket");
  EXPECT_EQ(Ctl({"status"}).status, 1);
}

TEST_F(ControlE2e, AccountCommandsWhileTheServerRuns) {
  Start();
  const std::string accounts = dir_.File("state/accounts.json");
  for (const char* nick : {"Alice", "bruno"}) {
    ASSERT_EQ(RunKrvserv({"--adduser", nick, "--accounts-file", accounts}).status, 0);
  }
  ASSERT_TRUE(WaitForMetric(http_port_, "krvserv_accounts", [](std::uint64_t n) { return n == 2; }));
  const RunResult listed = RunKrvserv({"--list-users", "--accounts-file", accounts});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Count(listed.out, "\n"), 2);
  EXPECT_EQ(listed.out.rfind("alice 20", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("\nbruno 20"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("verifier"), std::string::npos);

  const RunResult removed = RunKrvserv({"--deluser", "ALICE", "--accounts-file", accounts});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "apelido removido: alice\n");
  ASSERT_TRUE(WaitForMetric(http_port_, "krvserv_accounts", [](std::uint64_t n) { return n == 1; }));
  const RunResult again = RunKrvserv({"--deluser", "alice", "--accounts-file", accounts});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "--deluser: apelido não encontrado\n");
  EXPECT_EQ(RunKrvserv({"--adduser", "alice", "--accounts-file", accounts}).status, 0);
  ASSERT_TRUE(WaitForMetric(http_port_, "krvserv_accounts", [](std::uint64_t n) { return n == 2; }));
  EXPECT_EQ(RunKrvserv({"--deluser", "ab", "--accounts-file", accounts}).status, 2);
  EXPECT_EQ(RunKrvserv({"--deluser", "alice", "--list-users"}).status, 2);
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace krv::test
