// The request cases of a public HTTP parser's test suite (tests/data/llhttp)
// through the real binary, all at once from addresses of their own: each
// connection gets exactly one whole answer or none, never two, and none of
// them creates an account.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "http_fixture.h"

namespace krv::test {
namespace {

struct Case {
  std::string name;
  std::string input;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The suite's input notation: newlines are CR LF, a backslash before a
// newline joins the lines, and C-like escapes stand for single bytes.
std::string DecodeInput(const std::string& text) {
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (text[i] == '\n') {
      joined += "\r\n";
    } else {
      joined += text[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const char c = joined[i];
    if (c != '\\' || i + 1 == joined.size()) {
      out += c;
      continue;
    }
    const char e = joined[i + 1];
    if (e == 'r' || e == 'n' || e == 't' || e == 'f') {
      out += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : '\f';
      ++i;
    } else if (e == 'x' && i + 3 < joined.size() && HexDigit(joined[i + 2]) >= 0 &&
               HexDigit(joined[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(joined[i + 2]) * 16 + HexDigit(joined[i + 3]));
      i += 3;
    } else if (e >= '0' && e <= '7') {
      int value = 0;
      std::size_t j = i + 1;
      for (; j < joined.size() && j < i + 4 && joined[j] >= '0' && joined[j] <= '7'; ++j) {
        value = value * 8 + (joined[j] - '0');
      }
      out += static_cast<char>(value);
      i = j - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Case> LoadCases() {
  std::vector<Case> cases;
  const std::regex block(R"(<!-- meta=\{[^\n]*\} -->\n```http\n([\s\S]*?)\n```)");
  for (const auto& entry :
       std::filesystem::directory_iterator(KRV_TEST_DATA_DIR "/llhttp/request")) {
    const std::string text = ReadFile(entry.path().string());
    int n = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
      cases.push_back({entry.path().filename().string() + " #" + std::to_string(++n),
                       DecodeInput((*it)[1].str())});
    }
  }
  return cases;
}

// Empty, or one answer whose body is exactly its Content-Length (none for
// HEAD) with nothing after it.
void ExpectOneAnswerOrNone(const std::string& request, const HttpReply& reply) {
  if (reply.raw.empty()) return;
  ASSERT_TRUE(reply.has_head) << reply.raw;
  EXPECT_EQ(reply.status_line.rfind("HTTP/1.1 ", 0), 0u) << reply.status_line;
  const std::size_t length = std::strtoul(reply.Header("Content-Length").c_str(), nullptr, 10);
  const bool head = request.rfind("HEAD ", 0) == 0;
  EXPECT_EQ(reply.body.size(), head ? 0 : length) << reply.raw;
  EXPECT_EQ(reply.raw.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer";
}

class ConformanceTest : public HttpServerTest {};

TEST_F(ConformanceTest, EachCaseGetsOneAnswerOrNone) {
  StartServer();
  const std::vector<Case> cases = LoadCases();
  ASSERT_GT(cases.size(), 100u);
  // In batches below the connection cap, each from an address of its own,
  // all waiting at once for the time-outs of the unfinished ones.
  constexpr std::size_t kBatch = 200;
  for (std::size_t first = 0; first < cases.size(); first += kBatch) {
    const std::size_t last = std::min(cases.size(), first + kBatch);
    std::vector<HttpReply> replies(last - first);
    std::vector<std::thread> clients;
    for (std::size_t i = first; i < last; ++i) {
      clients.emplace_back([&, i] {
        Exchange exchange;
        exchange.chunks = {cases[i].input};
        exchange.source = "127.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        exchange.limit = std::chrono::seconds(15);
        replies[i - first] = Send(http_port, exchange);
      });
    }
    for (std::thread& client : clients) client.join();
    for (std::size_t i = first; i < last; ++i) {
      SCOPED_TRACE(cases[i].name + ": " + cases[i].input);
      ExpectOneAnswerOrNone(cases[i].input, replies[i - first]);
    }
  }
  EXPECT_EQ(Get("/healthz").body, "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":0}");
  EXPECT_FALSE(std::filesystem::exists(accounts_file));
}

}  // namespace
}  // namespace krv::test
