// Page policies, page files and the built-in documents. Expected hashes are
// the SHA-256 of the block contents in standard Base64, computed outside
// this code base.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/process.h"
#include "web_assets/web_assets.h"

namespace krv {
namespace {

// What the cases expect when a page has no inline block with content. PolicyWith("", "") yields
// the same string, so a change to a directive has to be made in both places.
const std::string kDefaultPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The policy with these sources after 'self' in the two directives.
std::string PolicyWith(const std::string& script_sources, const std::string& style_sources) {
  // Each argument is pasted straight after 'self', so a non-empty one must bring its own leading
  // space, as the hash constants below do. Without it the source would fuse with 'self' into one
  // word.
  return "default-src 'self'; script-src 'self'" + script_sources + "; style-src 'self'" +
         style_sources +
         "; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'";
}

// The leading space and the single quotes belong to each constant, so several hashes can be joined
// with + in the order expected in the directive.
const std::string kLineFeed = " 'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='";
const std::string kConsoleLog = " 'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='";
const std::string kBodyRed = " 'sha256-FcQqt3aNlV7AZnGV4zkQRVeCeJOxbMPnQSx258L803E='";
const std::string kDotA = " 'sha256-0aqCWi1ozvbHWVZx/8MIPCJuRxEAPjeUUALvN3TgRXA='";
const std::string kX = " 'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='";

TEST(WebPolicyTest, InlineBlocksAreAdmittedByTheirHashes) {
  struct Case {
    std::string page;
    std::string policy;
  };
  // Contents are hashed byte for byte: the lone line feed has a hash of its own, and kDotA covers
  // both line feeds around .a{}. The script with a src has no content and so leaves the default
  // policy. In the mixed page the two scripts holding x give kX twice in script-src, while the two
  // style blocks go to style-src in page order.
  const std::vector<Case> cases = {
      {"", kDefaultPolicy},
      {"<p>no blocks</p>", kDefaultPolicy},
      {"<script src=\"/static/app.js\" defer></script>", kDefaultPolicy},
      {"<script>\n</script>", PolicyWith(kLineFeed, "")},
      {"<SCRIPT>console.log(1)</SCRIPT>", PolicyWith(kConsoleLog, "")},
      {"<ScRiPt type=\"module\">console.log(1)</sCrIpT>", PolicyWith(kConsoleLog, "")},
      // Document order; identical blocks repeat; styles stay in style-src.
      {"<style>body{color:red}</style><script>x</script><STYLE>\n.a{}\n</STYLE>"
       "<script>x</script>",
       PolicyWith(kX + kX, kBodyRed + kDotA)},
      // An opening tag that is never closed ends the search.
      {"<script>x</script><script>console.log(1)", PolicyWith(kX, "")},
      {"<script>x", kDefaultPolicy},
      {"<script", kDefaultPolicy},
      {"<script x=1", kDefaultPolicy},
      // A longer tag name that begins with the element name opens a block.
      {"<scripts>x</script>", PolicyWith(kX, "")},
      // Empty blocks add nothing.
      {"<style></style><style>x</style>", PolicyWith("", kX)},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the trace is what names the page that failed.
    SCOPED_TRACE(c.page);
    EXPECT_EQ(WebContentSecurityPolicy(c.page), c.policy);
  }
}

TEST(WebPolicyTest, TheBuiltInPageNeedsNoHashes) {
  // This holds only while the page has no inline script or style with content. Adding such a block
  // changes the policy and fails here.
  EXPECT_EQ(WebContentSecurityPolicy(WebIndexHtml()), kDefaultPolicy);
  EXPECT_EQ(kDefaultPolicy.size(), 158u);
}

// The documents compiled into the program are the files under src/html.
TEST(WebDocumentsTest, TheBuiltInDocumentsAreTheSourceFiles) {
  // Adjacent literals are joined at compile time, so KRV_SOURCE_DIR must be defined as a quoted
  // string. The files are read when the test runs, so the source tree has to be present then.
  const std::string dir = KRV_SOURCE_DIR "/src/html/";
  EXPECT_EQ(WebIndexHtml(), test::ReadFile(dir + "index.html"));
  EXPECT_EQ(WebStylesCss(), test::ReadFile(dir + "style.css"));
  EXPECT_EQ(WebAppJs(), test::ReadFile(dir + "app.js"));
  // Two empty strings would also pass the comparison above.
  EXPECT_FALSE(WebIndexHtml().empty());
}

// Every element the script looks up is on the page, once.
TEST(WebDocumentsTest, ThePageHasEveryElementTheScriptUses) {
  const std::string page = WebIndexHtml();
  const std::string script = WebAppJs();
  for (const std::string id : {"account-form", "apelido", "token", "form-message",
                               "create-account", "generate-token", "copy-token", "token-help"}) {
    SCOPED_TRACE(id);
    const std::string attribute = "id=\"" + id + "\"";
    const std::size_t at = page.find(attribute);
    // This has to stop the test, not just record a failure: with at equal to npos, at + 1 below
    // would wrap to 0 and search the page from its start.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(page.find(attribute, at + 1), std::string::npos);
  }
  // The list is the one above without token-help, for which only the presence on the page is
  // checked. The search wants the exact spelling with double quotes, so single quotes in the
  // script would fail.
  for (const std::string id : {"account-form", "apelido", "token", "form-message",
                               "create-account", "generate-token", "copy-token"}) {
    EXPECT_NE(script.find("getElementById(\"" + id + "\")"), std::string::npos) << id;
  }
  // The style sheet and the script come from the page's own origin, which 'self' admits without a
  // hash.
  EXPECT_NE(page.find("href=\"/static/style.css\""), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/static/app.js\" defer></script>"), std::string::npos);
}

class WebFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Both fields start with a marker, so a failed load that writes to its output shows up in the
  // tests below.
  WebDocument document{"unchanged", "unchanged"};
  std::string error;
};

TEST_F(WebFileTest, LoadsAPageAndItsPolicy) {
  // The last two escapes are the UTF-8 bytes of one accented letter, so the comparison also shows
  // that text outside ASCII comes through byte for byte.
  const std::string page = "<!doctype html><style>body{color:red}</style><p>\xc3\xa9</p>";
  test::WriteFile(dir.File("page.html"), page);
  ASSERT_TRUE(LoadWebDocument(dir.File("page.html"), document, error)) << error;
  EXPECT_EQ(document.html, page);
  EXPECT_EQ(document.content_security_policy, PolicyWith("", kBodyRed));
}

TEST_F(WebFileTest, OneMebibyteAtMost) {
  // 1048576 is 1024 * 1024, the largest size that loads. The file below has one byte more and must
  // be refused.
  test::WriteFile(dir.File("exact.html"), std::string(1048576, 'a'));
  ASSERT_TRUE(LoadWebDocument(dir.File("exact.html"), document, error)) << error;
  EXPECT_EQ(document.html.size(), 1048576u);

  // The document of the fixture now holds the loaded page, so the refused load needs one that
  // still has the markers.
  WebDocument other{"unchanged", "unchanged"};
  test::WriteFile(dir.File("over.html"), std::string(1048577, 'a'));
  EXPECT_FALSE(LoadWebDocument(dir.File("over.html"), other, error));
  EXPECT_EQ(error, "o arquivo web excede 1 MiB");
  EXPECT_EQ(other.html, "unchanged");
}

TEST_F(WebFileTest, OnlyRegularFilesLoad) {
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_FALSE(LoadWebDocument(dir.File("folder"), document, error));
  EXPECT_EQ(error, "o arquivo web não é regular");
  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // Nothing opens the other end, so a plain blocking open for reading would hang the test here.
  EXPECT_FALSE(LoadWebDocument(dir.File("fifo"), document, error));
  EXPECT_EQ(error, "o arquivo web não é regular");
  // Both refused loads were given the same document, so one check at the end covers them.
  EXPECT_EQ(document.html, "unchanged");
}

TEST_F(WebFileTest, MissingFilesReportTheSystemError) {
  EXPECT_FALSE(LoadWebDocument(dir.File("missing.html"), document, error));
  // The expected text is asked of the C library, since its wording can differ between systems.
  EXPECT_EQ(error, std::strerror(ENOENT));
  // Opening an empty path fails with ENOENT as well, hence the same message.
  EXPECT_FALSE(LoadWebDocument("", document, error));
  EXPECT_EQ(error, std::strerror(ENOENT));
  EXPECT_EQ(document.html, "unchanged");
  EXPECT_EQ(document.content_security_policy, "unchanged");
}

// Every load closes what it opened, whatever the path holds: the page route
// loads the file on every request, so one forgotten close would use up the
// descriptors.
TEST_F(WebFileTest, NoLoadLeavesADescriptorOpen) {
  test::WriteFile(dir.File("page.html"), "<p>page</p>");
  test::WriteFile(dir.File("over.html"), std::string(1048577, 'a'));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.File("folder"));
  // One path for each way a load can end: success, failure to open, two kinds of file that are not
  // regular, and a file over the limit.
  const struct {
    const char* name;
    bool loads;
  } cases[] = {
      {"page.html", true}, {"missing.html", false}, {"fifo", false},
      {"folder", false},   {"over.html", false},
  };
  for (const auto& c : cases) {
    const int before = test::OpenDescriptors(::getpid());
    // A running test has descriptors open, so a count of 0 or less would mean that the counting
    // failed and the comparison below proves nothing.
    ASSERT_GT(before, 0);
    // Ten loads make a leak of one descriptor per load show as a difference of ten.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(LoadWebDocument(dir.File(c.name), document, error), c.loads) << c.name;
    }
    EXPECT_EQ(test::OpenDescriptors(::getpid()), before) << c.name;
  }
}

// The check for a regular file applies to the target of the link, not to the link itself.
TEST_F(WebFileTest, SymbolicLinksAreFollowed) {
  test::WriteFile(dir.File("real.html"), "<p>real</p>");
  std::filesystem::create_symlink(dir.File("real.html"), dir.File("link.html"));
  ASSERT_TRUE(LoadWebDocument(dir.File("link.html"), document, error)) << error;
  EXPECT_EQ(document.html, "<p>real</p>");
}

}  // namespace
}  // namespace krv
