// POST /api/accounts through the real binary: registration, the order of
// the checks, every error answer, the rate limit, and "/healthz" counting.
// Each case that must not share a rate bucket sends from an address of its
// own in 127.0.0.0/8.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/crypto.h"
#include "http_fixture.h"

namespace krv::test {
namespace {

const std::string kJson = "application/json; charset=utf-8";
const std::string kCreated = "{\"ok\":true}";

// Lower-case hex of a SHA-256 digest, so always 64 characters. Only this digest goes into a
// request, never the token it was made from.
std::string Verifier(const std::string& token) { return HexLower(Sha256Hash(token)); }

// The content type line must bring its own CRLF, since it is pasted between the other header
// lines; an empty string leaves the header out altogether. Content-Length is taken from the body's
// byte count, so a malformed body still arrives as a well-framed request.
std::string PostAccount(const std::string& body,
                        const std::string& content_type_line = "Content-Type: application/json\r\n") {
  return "POST /api/accounts HTTP/1.1\r\nHost: x\r\n" + content_type_line +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Body(const std::string& nickname, const std::string& verifier) {
  return "{\"apelido\":\"" + nickname + "\",\"verifier\":\"" + verifier + "\"}";
}

std::string ErrorBody(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\"}";
}

std::string Health(std::size_t accounts) {
  return "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":" + std::to_string(accounts) + "}";
}

// A distinct loopback source address per number.
std::string Address(int n) { return "127.0.1." + std::to_string(n); }

// GoogleTest builds a new fixture for each test, so SetUp starts a server per test. That is why
// tests can reuse the same low address numbers and count accounts from zero.
class AccountApiTest : public HttpServerTest {
 protected:
  void SetUp() override { StartServer(); }
  // The source has no default, so each caller has to decide which rate bucket the request is
  // charged to.
  HttpReply Post(const std::string& body, const std::string& source,
                 const std::string& content_type_line = "Content-Type: application/json\r\n") {
    return Send(http_port, PostAccount(body, content_type_line), source);
  }
};

TEST_F(AccountApiTest, RegistersOnceInAnyLetterCaseAndHealthzCounts) {
  ExpectReply(Get("/healthz"), "HTTP/1.1 200 OK", kJson, Health(0));
  const std::string verifier = Verifier("0123456789abcdef0123456789abcdef");
  ExpectReply(Post(Body("Mestre_X", verifier), Address(1)), "HTTP/1.1 201 Created", kJson,
              kCreated);
  ExpectReply(Get("/healthz"), "HTTP/1.1 200 OK", kJson, Health(1));
  // The verifier differs from the first one and only the letter case of the nickname changed, so
  // the 409 can come only from comparing nicknames without regard to case.
  ExpectReply(Post(Body("mestre_x", Verifier("another")), Address(1)), "HTTP/1.1 409 Error",
              kJson, ErrorBody("apelido já cadastrado"));
  ExpectReply(Post(Body("outro.jogador-2", Verifier("t2")), Address(2)), "HTTP/1.1 201 Created",
              kJson, kCreated);
  ExpectReply(Get("/healthz"), "HTTP/1.1 200 OK", kJson, Health(2));

  const std::string file = ReadFile(accounts_file);
  // The nickname was posted as "Mestre_X" but is stored in lower case, while the verifier is
  // stored as sent. The searched text ends at the verifier, leaving the rest of the record
  // unchecked.
  EXPECT_NE(file.find("{\"apelido\":\"mestre_x\",\"verifier_hash\":\"" + verifier + "\""),
            std::string::npos)
      << file;
  // The accounts survive a restart.
  EXPECT_EQ(server.Stop(), 0);
  // A second process on fresh ports reads the same accounts file. Its count of 2 also shows that
  // the refused duplicate was not written.
  ServerProcess restarted;
  const std::uint16_t port = FreePort();
  ASSERT_TRUE(restarted.Start({"--port", std::to_string(FreePort()), "--http-port",
                               std::to_string(port), "--accounts-file", accounts_file},
                              dir.path()))
      << restarted.Log();
  ExpectReply(Send(port, "GET /healthz HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK", kJson, Health(2));
  EXPECT_EQ(restarted.Stop(), 0);
}

TEST_F(AccountApiTest, TheBodyMustHoldExactlyANicknameAndAVerifier) {
  const std::string verifier = Verifier("x");
  const std::string members_error = ErrorBody("envie somente apelido e verifier");
  const std::string rule_error = ErrorBody("apelido ou verifier inválido");
  struct Case {
    std::string body;
    std::string error;
  };
  // Replacing the first digit keeps the length at 64 and the text valid hex, so only the
  // upper-case letter can cause the refusal.
  std::string upper = verifier;
  upper[0] = 'A';
  // The first eleven bodies fail on their shape: not an object, a member missing, extra, repeated
  // or not a string, or text after the end. The rest have the right shape and fail on a value:
  // nicknames of 2 and 25 characters, a verifier of 63. The escaped nickname gets the rule error,
  // not the members error, so the escape itself was read and the decoded letter refused.
  const std::vector<Case> cases = {
      {"", members_error},
      {"not json", members_error},
      {"[]", members_error},
      {"{}", members_error},
      {"{\"apelido\":\"abc\"}", members_error},
      {"{\"verifier\":\"" + verifier + "\"}", members_error},
      {"{\"apelido\":\"abc\",\"verifier\":\"" + verifier + "\",\"token\":\"t\"}", members_error},
      {"{\"apelido\":\"abc\",\"token\":\"" + verifier + "\"}", members_error},
      {"{\"apelido\":\"abc\",\"verifier\":1}", members_error},
      {"{\"apelido\":\"abc\",\"apelido\":\"abd\",\"verifier\":\"" + verifier + "\"}",
       members_error},
      {Body("abc", verifier) + "x", members_error},
      // Members in the right shape, values against the account rules.
      {Body("ab", verifier), rule_error},
      {Body(std::string(25, 'a'), verifier), rule_error},
      {Body("jo\\u00e3o", verifier), rule_error},
      {Body("a b c", verifier), rule_error},
      {Body("abc", upper), rule_error},
      {Body("abc", verifier.substr(1)), rule_error},
      {Body("abc", "token-in-the-clear"), rule_error},
  };
  // Refused posts use up the rate limit too, so each case takes a new address; from a single one,
  // the sixth case would get 429 instead of 400.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectReply(Post(c.body, Address(++n)), "HTTP/1.1 400 Bad Request", kJson, c.error);
  }
  ExpectReply(Get("/healthz"), "HTTP/1.1 200 OK", kJson, Health(0));
  // Members in either order, with whitespace, are fine.
  ExpectReply(Post(" {\n\"verifier\" : \"" + verifier + "\", \"apelido\":\"abc\"}\t", Address(++n)),
              "HTTP/1.1 201 Created", kJson, kCreated);
}

TEST_F(AccountApiTest, OnlyApplicationJsonIsAccepted) {
  const std::string refused = ErrorBody("Content-Type application/json é obrigatório");
  // The empty line sends no Content-Type at all, and the "+x" case shows that a matching prefix is
  // not enough. A tab before the semicolon is refused, whereas spaces there are accepted below.
  const std::vector<std::string> refused_lines = {
      "",
      "Content-Type: text/json\r\n",
      "Content-Type: application/json+x\r\n",
      "Content-Type: application/x-www-form-urlencoded\r\n",
      "Content-Type: application/json\t; charset=utf-8\r\n",
  };
  int n = 0;
  for (const std::string& line : refused_lines) {
    SCOPED_TRACE(line);
    ExpectReply(Post(Body("abc", Verifier("x")), Address(++n), line),
                "HTTP/1.1 415 Unsupported Media Type", kJson, refused);
  }
  const std::vector<std::string> accepted_lines = {
      "Content-Type: Application/JSON; charset=UTF-8\r\n",
      "content-type: application/json   \r\n",
      "CONTENT-TYPE: application/json;\r\n",
      "Content-Type: application/json  ; charset=utf-8\r\n",
  };
  // The counter runs on from the refused lines, giving user6 to user9 on addresses 6 to 9. A
  // repeated nickname would answer 409 and hide the result being tested.
  for (const std::string& line : accepted_lines) {
    SCOPED_TRACE(line);
    const std::string nickname = "user" + std::to_string(++n);
    ExpectReply(Post(Body(nickname, Verifier(nickname)), Address(n), line),
                "HTTP/1.1 201 Created", kJson, kCreated);
  }
}

// Five posts empty the bucket of one address. The test depends on the sixth arriving before a
// token is refilled.
TEST_F(AccountApiTest, TheSixthQuickRequestGets429) {
  for (int i = 0; i < 5; ++i) {
    const std::string nickname = "quick" + std::to_string(i);
    ExpectReply(Post(Body(nickname, Verifier(nickname)), Address(7)), "HTTP/1.1 201 Created",
                kJson, kCreated);
  }
  ExpectReply(Post(Body("quick5", Verifier("quick5")), Address(7)),
              "HTTP/1.1 429 Too Many Requests", kJson, ErrorBody("muitas tentativas; aguarde"),
              {"Retry-After: 10"});
  // Another address is not affected.
  ExpectReply(Post(Body("quick5", Verifier("quick5")), Address(8)), "HTTP/1.1 201 Created",
              kJson, kCreated);
  // Five accounts from address 7 plus quick5 from address 8. The limited attempt had not taken
  // that nickname, or the later post would have got 409.
  ExpectReply(Get("/healthz"), "HTTP/1.1 200 OK", kJson, Health(6));
}

// The addresses of one /24 share its daily budget: past it, 429 with a
// JSON error and the wait, while another /24 is not affected. A refused
// registration costs it nothing. The server here allows 100 a day.
TEST_F(AccountApiTest, ANetworkRegistersNoMoreThanItsDailyBudget) {
  ASSERT_EQ(Post(Body("net0", Verifier("net0")), Address(1)).status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(Post(Body("net0", Verifier("net0")), Address(2)).status_line, "HTTP/1.1 409 Error");
  int registered = 1;
  for (int address = 3; registered < 100; ++address) {
    for (int i = 0; i < 5 && registered < 100; ++i, ++registered) {
      const std::string nickname = "net" + std::to_string(registered);
      ASSERT_EQ(Post(Body(nickname, Verifier(nickname)), Address(address)).status_line,
                "HTTP/1.1 201 Created")
          << nickname;
    }
  }
  const HttpReply refused = Post(Body("one_more", Verifier("one_more")), Address(200));
  ExpectReply(refused, "HTTP/1.1 429 Too Many Requests", kJson,
              ErrorBody("limite diário de cadastros desta rede atingido; tente mais tarde"),
              {"Retry-After: 864"});  // a day over 100
  ExpectReply(Post(Body("one_more", Verifier("one_more")), "127.0.4.1"), "HTTP/1.1 201 Created",
              kJson, kCreated);
  ExpectReply(Get("/healthz"), "HTTP/1.1 200 OK", kJson, Health(101));
}

// Three wrong content types and two bad bodies spend the five tokens. The sixth post is valid, so
// nothing but the limit can refuse it.
TEST_F(AccountApiTest, EveryPostCostsATokenMalformedOrNot) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Post(Body("abc", Verifier("x")), Address(9), "Content-Type: text/plain\r\n")
                  .status_line,
              "HTTP/1.1 415 Unsupported Media Type");
  }
  EXPECT_EQ(Post("garbage", Address(9)).status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Post(Body("ab", Verifier("x")), Address(9)).status_line, "HTTP/1.1 400 Bad Request");
  const HttpReply limited = Post(Body("abc", Verifier("x")), Address(9));
  EXPECT_EQ(limited.status_line, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(limited.Header("Retry-After"), "10");
  // Other methods are refused by the route before the limit is consulted.
  EXPECT_EQ(Send(http_port, "GET /api/accounts HTTP/1.1\r\n\r\n", Address(9)).status_line,
            "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(AccountApiTest, ABodySplitOverSeveralSends) {
  const std::string request = PostAccount(Body("split.body", Verifier("split")));
  // Skips the four bytes of the blank line, so this is the offset of the first body byte.
  const std::size_t body_start = request.find("\r\n\r\n") + 4;
  Exchange split;
  // The first cut falls inside the blank line that ends the head. The second piece carries its
  // last two bytes and body bytes 0 to 7, the third bytes 8 to 27, and the last the remaining 74
  // of 102.
  split.chunks = {request.substr(0, body_start - 2), request.substr(body_start - 2, 10),
                  request.substr(body_start + 8, 20), request.substr(body_start + 28)};
  // Without a pause the pieces could reach the server together, and the split would go untested.
  split.gap = std::chrono::milliseconds(100);
  split.source = Address(10);
  ExpectReply(Send(http_port, split), "HTTP/1.1 201 Created", kJson, kCreated);
  // The same nickname sent in one piece is refused, so the split request stored it whole.
  ExpectReply(Post(Body("split.body", Verifier("split")), Address(10)), "HTTP/1.1 409 Error",
              kJson, ErrorBody("apelido já cadastrado"));
}

TEST_F(AccountApiTest, AStoreThatCannotWriteAnswers500) {
  // The accounts file's directory cannot be created: a regular file is in
  // its place.
  const std::string nested = dir.File("blocked/accounts.json");
  ServerProcess other;
  const std::uint16_t port = FreePort();
  ASSERT_TRUE(other.Start({"--port", std::to_string(FreePort()), "--http-port",
                           std::to_string(port), "--accounts-file", nested},
                          dir.path()))
      << other.Log();
  // Written only after the start, when the missing directory was no obstacle; the failure
  // therefore shows up at the first registration.
  WriteFile(dir.File("blocked"), "not a directory");
  ExpectReply(Send(port, PostAccount(Body("abc", Verifier("x")))),
              "HTTP/1.1 500 Internal Server Error", kJson,
              ErrorBody("não foi possível criar o diretório de contas"));
  // An account that could not be saved must not be counted either.
  ExpectReply(Send(port, "GET /healthz HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK", kJson, Health(0));
  EXPECT_EQ(other.Stop(), 0);
}

TEST_F(AccountApiTest, AnAccountsFileThatCannotBeLoadedStopsTheStart) {
  // Each pair is a file's text and the error it must give. In the second, "Ana" and "ana" clash
  // because letter case is ignored, though their verifiers differ.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"{}", "accounts.json inválido"},
      {"[{\"apelido\":\"Ana\",\"verifier_hash\":\"" + Verifier("a") +
           "\",\"criado_em\":\"x\"},{\"apelido\":\"ana\",\"verifier_hash\":\"" + Verifier("b") +
           "\",\"criado_em\":\"x\"}]",
       "accounts.json contém apelido duplicado"},
  };
  for (const auto& [text, error] : files) {
    SCOPED_TRACE(error);
    const std::string path = dir.File("bad.json");
    WriteFile(path, text);
    const std::uint16_t port = FreePort();
    const RunResult result =
        RunKrvserv({"--port", std::to_string(FreePort()), "--http-port", std::to_string(port),
                    "--accounts-file", path},
                   dir.path());
    // Despite the wording of the message, the process does not carry on without HTTP: it exits
    // with status 1.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("[krvserv] HTTP desativado por falha: " + error + "\n"),
              std::string::npos)
        << result.err;
  }
}

}  // namespace
}  // namespace krv::test
