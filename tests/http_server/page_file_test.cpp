// The page route with page files on disk: the policy of a file with inline
// blocks, the file read at start and again on SIGHUP (and only then), the
// fallback to the built-in page with a warning, and where the file is
// looked for when none is configured.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "http_fixture.h"

namespace krv::test {
namespace {

const std::string kHtml = "text/html; charset=utf-8";

// Inline blocks and the SHA-256 of each, in Base64, computed outside this
// code base.
const std::string kInlinePage =
    "<!doctype html>\n<html><head>\n<style>p { margin: 0 }</style>\n"
    "<script src=\"/static/app.js\" defer></script>\n"
    "<script>let a = 1;\n</script>\n</head>\n<body><p>file page</p>\n"
    "<SCRIPT type=\"text/javascript\">console.log(1)</SCRIPT></body></html>\n";
const std::string kInlinePolicy =
    "default-src 'self'; "
    "script-src 'self' 'sha256-3smTKsMnFX9i0OGCm4n/7GAEzudwCR3kiBveN8jVUAk=' "
    "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='; "
    "style-src 'self' 'sha256-7IWhgxoOGTB5NQzjGk9OPt0FwhVeBvZGoWgF9xLLh8c='; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

std::string BuiltInPage() { return ReadFile(KRV_SOURCE_DIR "/src/html/index.html"); }

class PageFileTest : public HttpServerTest {
 protected:
  void ExpectPage(const std::string& path, const std::string& body, const std::string& policy) {
    ExpectReply(Get(path), "HTTP/1.1 200 OK", kHtml, body, {}, false, policy);
  }
};

TEST_F(PageFileTest, APageFileIsServedWithThePolicyOfItsInlineBlocks) {
  const std::string file = dir.File("site/page.html");
  std::filesystem::create_directories(dir.File("site"));
  WriteFile(file, kInlinePage);
  StartServer({"--web-file", file});
  ExpectPage("/", kInlinePage, kInlinePolicy);
  ExpectPage("/index.html", kInlinePage, kInlinePolicy);
  ExpectReply(Send(http_port, "HEAD / HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK", kHtml, kInlinePage,
              {}, true, kInlinePolicy);
  // "/contas" is always the built-in page.
  ExpectPage("/contas", BuiltInPage(), kDefaultPolicy);
}

TEST_F(PageFileTest, TheFileIsReadAgainOnSighupOnly) {
  const std::string file = dir.File("page.html");
  WriteFile(file, "<p>first</p>");
  StartServer({"--web-file", file});
  ExpectPage("/", "<p>first</p>", kDefaultPolicy);

  // Each step: what the file becomes, the log line its reading gives, and
  // the page served after the SIGHUP.
  struct Step {
    std::function<void()> change;
    std::string log;
    std::string body;
    std::string policy;
  };
  const std::string reread = "[krvserv] página relida: " + file + "\n";
  const std::string failed = "[krvserv] página " + file + " não carregada: ";
  const std::vector<Step> steps = {
      {[&] { WriteFile(file, kInlinePage); }, reread, kInlinePage, kInlinePolicy},
      {[&] { std::filesystem::remove(file); },
       failed + "No such file or directory; servindo a página embutida\n", BuiltInPage(),
       kDefaultPolicy},
      {[&] { WriteFile(file, "<p>back</p>"); }, reread, "<p>back</p>", kDefaultPolicy},
      {[&] { WriteFile(file, std::string(1048577, ' ')); },
       failed + "o arquivo web excede 1 MiB; servindo a página embutida\n", BuiltInPage(),
       kDefaultPolicy},
      {[&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       failed + "o arquivo web não é regular; servindo a página embutida\n", BuiltInPage(),
       kDefaultPolicy},
  };
  std::string previous_body = "<p>first</p>";
  std::string previous_policy = kDefaultPolicy;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.log);
    step.change();
    // Until the signal the page read before is served, whatever the file holds.
    ExpectPage("/", previous_body, previous_policy);
    const int seen = server.CountInLog(step.log);
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.WaitForLog(step.log, std::chrono::seconds(5), seen + 1)) << server.Log();
    ExpectPage("/", step.body, step.policy);
    previous_body = step.body;
    previous_policy = step.policy;
  }
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

TEST_F(PageFileTest, AMissingConfiguredFileFallsBackToTheBuiltInPage) {
  StartServer({"--web-file", dir.File("missing.html")});
  ExpectPage("/", BuiltInPage(), kDefaultPolicy);
  EXPECT_TRUE(server.WaitForLog("[krvserv] página " + dir.File("missing.html") +
                                " não carregada: No such file or directory; servindo a página "
                                "embutida\n"))
      << server.Log();
}

// Without --web-file the first loadable candidate, relative to the working
// directory, is taken when the server starts.
TEST_F(PageFileTest, CandidatesAreProbedInOrder) {
  struct Layout {
    std::vector<std::string> files;  // created with their own name as content
    std::string served;              // the one expected at "/"; empty: built-in
  };
  const std::vector<Layout> layouts = {
      {{}, ""},
      {{"src/html/index.html"}, "src/html/index.html"},
      {{"ARCHIVE_TREE/server-main/src/html/index.html", "src/html/index.html"},
       "ARCHIVE_TREE/server-main/src/html/index.html"},
      {{"index.html", "ARCHIVE_TREE/server-main/src/html/index.html", "src/html/index.html"},
       "index.html"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.served);
    TempDir cwd;
    for (const std::string& name : layout.files) {
      std::filesystem::create_directories(std::filesystem::path(cwd.File(name)).parent_path());
      WriteFile(cwd.File(name), "<p>" + name + "</p>");
    }
    // A directory where "index.html" would be is not loadable and is skipped.
    if (layout.files.size() == 1) std::filesystem::create_directory(cwd.File("index.html"));

    const std::uint16_t port = FreePort();
    ServerProcess process;
    ASSERT_TRUE(process.Start({"--port", std::to_string(FreePort()), "--http-port",
                               std::to_string(port), "--accounts-file", accounts_file},
                              cwd.path()))
        << process.Log();
    const HttpReply reply = Send(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.body,
              layout.served.empty() ? BuiltInPage() : "<p>" + layout.served + "</p>");
    // The page is read at start; an edit shows after SIGHUP, which also
    // looks for the file again: with the chosen one gone, the next
    // candidate is taken.
    if (!layout.served.empty()) {
      WriteFile(cwd.File(layout.served), "<p>edited</p>");
      EXPECT_EQ(Send(port, "GET / HTTP/1.1\r\n\r\n").body, "<p>" + layout.served + "</p>");
      ASSERT_EQ(::kill(process.pid(), SIGHUP), 0);
      ASSERT_TRUE(process.WaitForLog("[krvserv] página relida: " + layout.served + "\n"));
      EXPECT_EQ(Send(port, "GET / HTTP/1.1\r\n\r\n").body, "<p>edited</p>");
      std::filesystem::remove(cwd.File(layout.served));
      ASSERT_EQ(::kill(process.pid(), SIGHUP), 0);
      const std::string next = layout.files.size() > 1 ? layout.files[1] : "";
      const std::string none = "[krvserv] nenhum arquivo de página; servindo a página embutida\n";
      const std::string reread = "[krvserv] página relida: " + next + "\n";
      ASSERT_TRUE(process.WaitForLog(next.empty() ? none : reread)) << process.Log();
      EXPECT_EQ(Send(port, "GET / HTTP/1.1\r\n\r\n").body,
                next.empty() ? BuiltInPage() : "<p>" + next + "</p>");
    }
    EXPECT_EQ(process.Stop(), 0);
  }
}

}  // namespace
}  // namespace krv::test
