// The install tree and the Debian package made from this very build: what
// they hold, that the units name the installed program and pass systemd's
// own checks, that lintian finds nothing to say about the package, and that
// the unpacked server runs, finds the page file that came with it and
// answers the probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace krv::test {
namespace {

using std::chrono::seconds;

const std::string kUnitPath = "lib/systemd/system/krvserv.service";
const std::string kTemplatePath = "lib/systemd/system/krvserv@.service";

// The whole answer to one GET on 127.0.0.1, head and body.
std::string HttpGet(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (int turns = 0; turns < 1000; ++turns) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  return reply;
}

// `cmake --install` of this build under a fresh prefix.
std::string InstallTree(const TempDir& dir) {
  const std::string prefix = dir.File("prefix");
  const RunResult r =
      RunProgram(KRV_CMAKE_COMMAND, {"--install", KRV_BINARY_DIR, "--prefix", prefix}, "",
                 seconds(120));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return prefix;
}

TEST(Install, PutsTheProgramsPageDocumentsAndUnitUnderThePrefix) {
  TempDir dir;
  const std::string prefix = InstallTree(dir);
  for (const char* file :
       {"bin/krvserv", "bin/krvprobe", "bin/krvcap", "bin/krvctl", "share/krvserv/index.html",
        "share/krvserv/wireshark/krvserv.lua", "share/doc/krvserv/README.md",
        "share/doc/krvserv/copyright", "share/doc/krvserv/changelog.gz",
        "share/doc/krvserv/examples/low-ports.conf", "share/man/man1/krvserv.1.gz",
        "share/man/man1/krvprobe.1.gz", "share/man/man1/krvcap.1.gz",
        "share/man/man1/krvctl.1.gz",
        "lib/systemd/system/krvserv.service", "lib/systemd/system/krvserv@.service"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/" + file)) << file;
  }
  EXPECT_EQ(ReadFile(prefix + "/share/krvserv/index.html"),
            ReadFile(std::string(KRV_SOURCE_DIR) + "/src/html/index.html"));
  const std::string unit = ReadFile(prefix + "/" + kUnitPath);
  EXPECT_NE(unit.find("\nExecStart=" + prefix +
                      "/bin/krvserv --accounts-file %S/krvserv/accounts.json $KRVSERV_OPTIONS\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos) << unit;
  // Each instance of the template keeps its accounts apart from the others.
  const std::string instance = ReadFile(prefix + "/" + kTemplatePath);
  for (const std::string& line :
       {"\nExecStart=" + prefix +
            "/bin/krvserv --accounts-file %S/krvserv-%i/accounts.json $KRVSERV_OPTIONS\n",
        std::string("\nStateDirectory=krvserv-%i\n"), std::string("\nUser=krvserv-%i\n")}) {
    EXPECT_NE(instance.find(line), std::string::npos) << line << instance;
  }
  const RunResult version = RunProgram(prefix + "/bin/krvserv", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("krvserv 0.1.0", 0), 0u) << version.out;
}

// systemd's own reading of the unit: no unknown or misspelt directive, a
// program that exists, and an exposure score that keeps the sandbox tight.
TEST(Install, UnitPassesSystemdChecks) {
  const std::string analyze = FindOnPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  const std::string prefix = InstallTree(dir);
  // An instance of the template is checked under a name of its own.
  std::filesystem::copy_file(prefix + "/" + kTemplatePath,
                             prefix + "/lib/systemd/system/krvserv@eu.service");
  for (const std::string& unit : {prefix + "/" + kUnitPath,
                                 prefix + "/lib/systemd/system/krvserv@eu.service"}) {
    SCOPED_TRACE(unit);
    const RunResult verify = RunProgram(analyze, {"verify", "--man=no", unit}, "", seconds(60));
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");
    // --threshold counts tenths: 20 is an exposure of 2.0 out of 10.
    const RunResult security = RunProgram(
        analyze, {"security", "--offline=yes", "--threshold=20", unit}, "", seconds(60));
    EXPECT_EQ(security.status, 0) << security.out << security.err;
  }
}

// The package as a packager makes it: from a `git archive` of the sources
// (whose files are 0664), built in Release under a umask of 002, the tests
// and benchmarks left out. Outside a checkout, this build's own packaging.
std::string PackageBuildDir(const TempDir& dir) {
  const std::string git = FindOnPath("git");
  const std::string tar = FindOnPath("tar");
  const std::string source = KRV_SOURCE_DIR;
  if (git.empty() || tar.empty() ||
      RunProgram(git, {"-C", source, "rev-parse", "HEAD"}).status != 0) {
    return KRV_BINARY_DIR;
  }
  // The working tree as it stands, uncommitted changes to tracked files
  // included; a clean tree gives no stash, and HEAD is the tree.
  std::string tree = RunProgram(git, {"-C", source, "stash", "create"}).out;
  while (!tree.empty() && tree.back() == '\n') tree.pop_back();
  if (tree.empty()) tree = "HEAD";
  const std::string archive = dir.File("krvserv.tar");
  const RunResult made =
      RunProgram(git, {"-C", source, "archive", "--format=tar", "-o", archive, tree});
  EXPECT_EQ(made.status, 0) << made.err;
  const std::string unpacked = dir.File("src");
  std::filesystem::create_directory(unpacked);
  const mode_t saved = ::umask(002);
  const RunResult extracted = RunProgram(tar, {"-xf", archive, "-C", unpacked});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(std::filesystem::status(unpacked + "/packaging/krvserv.service.in").permissions() &
                std::filesystem::perms::group_write,
            std::filesystem::perms::group_write)
      << "the archive's files should be group-writable, as git makes them";
  const std::string build = dir.File("build");
  const RunResult configured = RunProgram(
      KRV_CMAKE_COMMAND,
      {"-S", unpacked, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DKRV_BUILD_TESTS=OFF",
       "-DKRV_BUILD_BENCH=OFF", "-DKRV_WERROR=ON"},
      "", seconds(120));
  EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
  const RunResult built = RunProgram(KRV_CMAKE_COMMAND, {"--build", build, "-j4"}, "",
                                     seconds(600));
  EXPECT_EQ(built.status, 0) << built.out.substr(built.out.size() > 4000 ? built.out.size() - 4000 : 0)
                             << built.err;
  ::umask(saved);
  return build;
}

TEST(Package, DebianPackageUnpacksAndRuns) {
  const std::string dpkg = FindOnPath("dpkg");
  const std::string dpkg_deb = FindOnPath("dpkg-deb");
  ASSERT_FALSE(dpkg.empty() || dpkg_deb.empty()) << "dpkg is needed to unpack the package";
  TempDir dir;
  const std::string build = PackageBuildDir(dir);
  const mode_t saved_umask = ::umask(002);
  const RunResult cpack = RunProgram(
      KRV_CPACK_COMMAND,
      {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", dir.File("out")}, "",
      seconds(240));
  ::umask(saved_umask);
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("out"))) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << cpack.out;
  const RunResult fields = RunProgram(dpkg_deb, {"--field", deb, "Package", "Version"});
  EXPECT_EQ(fields.out, "Package: krvserv\nVersion: 0.1.0\n");

  const std::string root = dir.File("root");
  const RunResult unpack = RunProgram(dpkg, {"-x", deb, root});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  const std::string server = root + "/usr/bin/krvserv";
  const RunResult help = RunProgram(server, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("krvserv --bind 127.0.0.1 --port 6112 ", 0), 0u) << help.out;
  const RunResult version = RunProgram(server, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("krvserv 0.1.0", 0), 0u) << version.out;
  for (const char* file : {"usr/bin/krvprobe", "usr/share/doc/krvserv/README.md",
                           "usr/share/doc/krvserv/copyright"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/" + file)) << file;
  }
  // Debian's own checks, at their default level: not a word.
  const std::string lintian = FindOnPath("lintian");
  if (!lintian.empty()) {
    const RunResult lint = RunProgram(lintian, {"--allow-root", deb}, "", seconds(120));
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
  } else {
    ADD_FAILURE() << "lintian is not installed (scripts/deps.sh installs it)";
  }
  EXPECT_NE(ReadFile(root + "/usr/" + kUnitPath).find("\nExecStart=/usr/bin/krvserv "),
            std::string::npos);

  // Every mode in the package is one Debian expects: folders and programs
  // 0755, every other file 0644.
  const RunResult contents = RunProgram(dpkg_deb, {"--contents", deb});
  ASSERT_EQ(contents.status, 0) << contents.err;
  std::size_t start = 0;
  while (start < contents.out.size()) {
    const std::size_t end = contents.out.find('\n', start);
    const std::string line = contents.out.substr(start, end - start);
    start = end == std::string::npos ? contents.out.size() : end + 1;
    const std::string mode = line.substr(0, 10);
    const bool program = line.find("./usr/bin/") != std::string::npos;
    const std::string expected =
        mode[0] == 'd' ? "drwxr-xr-x" : (program ? "-rwxr-xr-x" : "-rw-r--r--");
    EXPECT_EQ(mode, expected) << line;
  }

  // Debian's hardening, read off the programs: full RELRO bound at start,
  // a position-independent executable, the stack protector and fortified
  // calls.
  const std::string readelf = FindOnPath("readelf");
  ASSERT_FALSE(readelf.empty()) << "readelf (binutils) is needed to check the hardening";
  for (const char* program : {"usr/bin/krvserv", "usr/bin/krvprobe", "usr/bin/krvcap"}) {
    SCOPED_TRACE(program);
    const std::string path = root + "/" + program;
    const RunResult headers = RunProgram(readelf, {"--program-headers", "--wide", path});
    EXPECT_NE(headers.out.find("GNU_RELRO"), std::string::npos);
    const RunResult dynamic = RunProgram(readelf, {"--dynamic", "--wide", path});
    EXPECT_NE(dynamic.out.find("BIND_NOW"), std::string::npos) << dynamic.out;
    EXPECT_NE(dynamic.out.find("PIE"), std::string::npos) << dynamic.out;
    const RunResult header = RunProgram(readelf, {"--file-header", path});
    EXPECT_NE(header.out.find("DYN (Position-Independent Executable file)"), std::string::npos)
        << header.out;
    const RunResult symbols = RunProgram(readelf, {"--dyn-syms", "--wide", path});
    EXPECT_NE(symbols.out.find("__stack_chk_fail"), std::string::npos);
    EXPECT_NE(symbols.out.find("_chk@"), std::string::npos) << "no fortified call";
  }

  // The unpacked server finds the page beside its own bin/: an inline
  // block added to that file shows up as a hash in the page's policy.
  const std::string page = root + "/usr/share/krvserv/index.html";
  WriteFile(page, ReadFile(page) + "<style>body{}</style>\n");
  TempDir work;  // a working directory without a page of its own
  const std::uint16_t port = FreePort();
  ServerProcess running;
  ASSERT_TRUE(running.Start({"--port", std::to_string(port), "--http-port", std::to_string(port),
                             "--accounts-file", work.File("accounts.json")},
                            work.path(), server))
      << running.Log();
  const std::string reply = HttpGet(port, "/");
  EXPECT_NE(reply.find("style-src 'self' 'sha256-"), std::string::npos) << reply.substr(0, 800);
  const RunResult probe =
      RunProgram(root + "/usr/bin/krvprobe", {"--port", std::to_string(port)});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(running.Stop(SIGTERM), 0) << running.Log();
}

}  // namespace
}  // namespace krv::test
