/*
 * Starts child processes with their output sent to files, then polls for their exit or for text in
 * those files. Spawn does the fork and exec for one-shot runs and long-running servers alike, and
 * WaitExit reaps with a deadline. ServerProcess adds a readiness check on the log and keeps the
 * pid until the child is reaped. The remaining helpers provide temporary directories, free ports
 * and readings from /proc.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace krv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Polls with WNOHANG because waitpid has no timeout of its own. Each pid may be waited for once:
// after it has been reaped, waitpid fails and the result is -1.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal has no exit status and is reported as -1.
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    // After the kill a blocking waitpid collects the child, so no zombie is left; the result is -1
    // even if the child managed to exit by itself just before.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns the child's pid, or -1 when fork fails. Trouble in the child before the program runs (a
// file, the directory, a limit or the exec itself) shows only as exit status 127.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& cwd, const std::string& out_path, const std::string& err_path,
            const std::vector<ResourceLimit>& resources = {}) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `argv_store`, which is complete by now and must not change afterwards.
  // Building the list before fork also keeps allocation out of the child, where another thread's
  // heap lock could be held for good.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // With /dev/null as its input the child reads end of file at once instead of waiting on the
  // terminal of the test run.
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // If the test process itself ran with a standard stream closed, open may have returned 0, 1 or
  // 2, and closing that number would take away the stream just set up.
  for (const int fd : {in, out, err}) {
    if (fd > 2) ::close(fd);
  }
  // Done after the opens, so relative output paths are resolved in the parent's directory, while a
  // relative program path is resolved by execv in the new one.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  // Set last, so that a tight limit such as RLIMIT_NOFILE does not get in the way of the opens
  // above.
  for (const ResourceLimit& limit : resources) {
    const rlimit value{limit.value, limit.value};
    if (::setrlimit(limit.resource, &value) != 0) ::_exit(127);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& out_path, const std::string& err_path,
                   const std::string& cwd) {
  // Emptied here as well as in the child: a child killed before it opens
  // them must not leave the previous run's output to be read as its own.
  WriteFile(out_path, "");
  WriteFile(err_path, "");
  return Spawn(program, args, cwd, out_path, err_path);
}

int WaitProcess(pid_t pid, std::chrono::milliseconds limit) { return WaitExit(pid, limit); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "krvtest-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may have made parts read-only; give permissions back before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows symbolic links, so without the second test the permissions of a link's
    // target outside this tree would change. A directory gets its permissions before the iterator
    // steps on and descends into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Errors go to `ec`, as an exception leaving a destructor would end the test program.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty, the same as one with no content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

RunResult RunKrvserv(const std::vector<std::string>& args, const std::string& cwd,
                     std::chrono::milliseconds limit,
                     const std::vector<ResourceLimit>& resources) {
  return RunProgram(KRVSERV_BINARY, args, cwd, limit, resources);
}

// Output goes to files rather than pipes, so a child that writes a lot cannot block on a full pipe
// while nobody reads. Both are read back before `dir` is destroyed on return.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, std::chrono::milliseconds limit,
                     const std::vector<ResourceLimit>& resources) {
  TempDir dir;
  const std::string out_path = dir.File("stdout");
  const std::string err_path = dir.File("stderr");
  RunResult result;
  const pid_t pid = Spawn(program, args, cwd, out_path, err_path, resources);
  // When fork fails the result keeps its default status of -1 and empty output.
  if (pid < 0) return result;
  result.status = WaitExit(pid, limit);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` lets an empty last entry be seen: for "/bin:" the second round starts at 5, the length,
  // and yields "".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // An empty entry in PATH stands for the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

namespace {

// The ports the kernel hands out to sockets bound to port 0 (every test
// client is one); a server port chosen among them could be taken by a client
// between the check and the server's bind.
std::pair<int, int> EphemeralPortRange() {
  // These values stay in use when the /proc file cannot be opened.
  int low = 32768;
  int high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> low >> high;
  return {low, high};
}

}  // namespace

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line looks like "VmRSS:   1234 kB"; stol skips the leading blanks and stops before the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  int count = 0;
  // Each entry is one descriptor, since directory_iterator leaves out "." and "..". Asked about
  // the calling process itself, the count includes the descriptor this listing uses.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return -1;
    ++count;
  }
  return count;
}

std::uint16_t FreePort() {
  // Random ports outside the ephemeral range, kept only when both a UDP and
  // a TCP socket can bind them; parallel tests then rarely pick the same one.
  static std::atomic<unsigned> salt{0};
  // The pid separates test processes running in parallel, and the salt separates calls within one
  // process.
  std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + salt.fetch_add(1) * 104729u +
                   static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  const auto [ephemeral_low, ephemeral_high] = EphemeralPortRange();
  // Prefers ports below the ephemeral range if at least 2000 remain from 10000 up. With a range of
  // 32768 to 60999 the choice is 10000 to 32767; were the low end 1024, it would be 61000 to
  // 65535.
  const bool below = ephemeral_low - 1 - 10000 >= 2000;
  std::uniform_int_distribution<int> dist(below ? 10000 : ephemeral_high + 1,
                                          below ? ephemeral_low - 1 : 65535);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(dist(rng));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = udp >= 0 && tcp >= 0 &&
                    ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Both sockets are closed before returning so that the server can bind the port, which also
    // means nothing reserves it in the meantime.
    if (udp >= 0) ::close(udp);
    if (tcp >= 0) ::close(tcp);
    if (ok) return port;
  }
  // No port passed in 200 attempts.
  return 0;
}

ServerProcess::~ServerProcess() {
  // The process is ended and reaped before its directory, with the log it writes to, is removed.
  if (pid_ > 0) Stop(SIGKILL, std::chrono::seconds(2));
  delete dir_;
}

bool ServerProcess::Start(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& program,
                          const std::vector<ResourceLimit>& resources) {
  // With HTTP on, both start lines must have appeared, in either order.
  const bool http = std::find(args.begin(), args.end(), "--no-http") == args.end();
  return Launch(program, args, cwd, resources, [http](const std::string& log) {
    return log.find("[krvserv] lobby udp://") != std::string::npos &&
           (!http || log.find("[krvserv] HTTP http://") != std::string::npos);
  });
}

bool ServerProcess::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& ready_text, const std::string& cwd) {
  // Capturing `ready_text` by reference is fine because Launch calls the check only before it
  // returns.
  return Launch(program, args, cwd, {}, [&ready_text](const std::string& log) {
    return log.find(ready_text) != std::string::npos;
  });
}

bool ServerProcess::Launch(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd,
                           const std::vector<ResourceLimit>& resources,
                           const std::function<bool(const std::string&)>& ready) {
  // A restart reuses the directory, and so the same two paths; the previous run's log is lost.
  if (dir_ == nullptr) dir_ = new TempDir();
  log_path_ = dir_->File("stderr");
  out_path_ = dir_->File("stdout");
  // A restarted server must not be taken as ready on its predecessor's log
  // before the child has truncated it.
  WriteFile(log_path_, "");
  // Overwrites the stored pid, so a process that is still running has to be stopped before the
  // next launch.
  pid_ = Spawn(program, args, cwd, out_path_, log_path_, resources);
  if (pid_ < 0) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped here; forgetting the pid keeps Stop from signalling an unrelated
      // process that later gets the same number.
      pid_ = -1;
      return false;
    }
    if (ready(Log())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The process is left running after a timeout: its log can still be read, and Stop or the
  // destructor ends it.
  return false;
}

std::string ServerProcess::Log() const { return log_path_.empty() ? "" : ReadFile(log_path_); }

int ServerProcess::CountInLog(const std::string& needle) const {
  const std::string log = Log();
  int count = 0;
  // The search resumes after the whole match, so overlapping matches are not counted: "aa" occurs
  // twice in "aaaa".
  for (std::size_t pos = log.find(needle); pos != std::string::npos;
       pos = log.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

bool ServerProcess::WaitForLog(const std::string& needle, std::chrono::milliseconds limit,
                               int count) const {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // Counts over the whole log since the last launch, so to wait for a further occurrence pass
    // the earlier count plus one.
    if (CountInLog(needle) >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ServerProcess::Stop(int signal_number, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  const int status = WaitExit(pid_, limit);
  // WaitExit has reaped the child on either path, so a second Stop returns -1 without sending a
  // signal.
  pid_ = -1;
  return status;
}

}  // namespace krv::test
