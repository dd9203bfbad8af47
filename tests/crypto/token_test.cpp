// Tokens, hex and comparison, and the random source under a kernel that
// refuses or interrupts getrandom. The refusals are real: a forked child
// installs a seccomp filter on itself and reports back through a pipe.
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/random_bytes.h"
#include "support/syscall_filter.h"

namespace krv {
namespace {

bool IsToken(const std::string& token) { return IsLowerHex(token, 16); }

enum class Refuse { Getrandom, GetrandomAndOpen, NotifyGetrandom };

// Installs the filter on the calling thread; for NotifyGetrandom returns the
// listener descriptor, otherwise 0. -1 on failure.
int InstallFilter(Refuse refuse) {
  // Returning ENOSYS makes getrandom look absent from the kernel. The notify action instead
  // suspends each call until the holder of the listener descriptor answers it.
  std::vector<test::SyscallRule> rules = {
      {SYS_getrandom, refuse == Refuse::NotifyGetrandom ? SECCOMP_RET_USER_NOTIF
                                                        : SECCOMP_RET_ERRNO | ENOSYS}};
  // Opening a file goes through openat in the C library, so refusing it also takes away the device
  // fallback.
  if (refuse == Refuse::GetrandomAndOpen) rules.push_back({SYS_openat, SECCOMP_RET_ERRNO | EACCES});
  return test::InstallSyscallFilter(
      rules, refuse == Refuse::NotifyGetrandom ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0);
}

// Runs `body` in a forked child and returns the text it produced, or
// "filter unavailable" when the child could not install its filter.
std::string RunInChild(const std::function<std::string()>& body) {
  // A seccomp filter cannot be removed once installed, so it goes into a child that ends with the
  // test. The child leaves through _exit, which skips exit handlers and the flushing of stdio
  // buffers copied from the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string result = body();
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until end of file, which arrives only once no write end is open; that is why the parent
  // closes its own copy first. Each wait lasts at most 10 seconds, after which the child is killed
  // so that a hang cannot block the test run.
  std::string out;
  char buf[256];
  while (true) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ::kill(pid, SIGKILL);
      out += " (child timed out)";
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The child is reaped after the pipe has been read, so it cannot be stuck writing to a full pipe
  // while the parent waits for it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would carry on.
#define SKIP_WITHOUT_FILTERS()        \
  if (!test::SyscallFiltersSupported()) \
  GTEST_SKIP() << "no seccomp architecture value for this build"

TEST(GenerateToken, Gives32LowerHexDigitsAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token, error;
    ASSERT_TRUE(GenerateToken(token, error)) << error;
    ASSERT_TRUE(IsToken(token)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytes, FallsBackToTheDeviceWhenTheKernelRefuses) {
  SKIP_WITHOUT_FILTERS();
  const std::string result = RunInChild([] {
    // The child can only report text, since a skip or failure recorded in its copy of the test
    // framework would not reach the parent. The parent turns this text into a skip.
    if (InstallFilter(Refuse::Getrandom) < 0) return std::string("filter unavailable");
    std::string a, b, error;
    if (!GenerateToken(a, error) || !GenerateToken(b, error)) return "failed: " + error;
    return a + " " + b;
  });
  if (result == "filter unavailable") GTEST_SKIP() << result;
  // Two tokens of 32 digits and one space make 65 characters, so the second token starts at offset
  // 33. An error text would normally miss this length and is printed.
  ASSERT_EQ(result.size(), 65u) << result;
  const std::string a = result.substr(0, 32), b = result.substr(33);
  EXPECT_TRUE(IsToken(a) && IsToken(b)) << result;
  EXPECT_NE(a, b);
}

TEST(RandomBytes, FailsWithAMessageWhenNoSourceIsLeft) {
  SKIP_WITHOUT_FILTERS();
  const std::string result = RunInChild([] {
    if (InstallFilter(Refuse::GetrandomAndOpen) < 0) return std::string("filter unavailable");
    std::uint8_t buf[16] = {};
    std::string error;
    if (RandomBytes(buf, sizeof buf, "/dev/urandom", error)) return std::string("succeeded");
    return "failed: " + error;
  });
  if (result == "filter unavailable") GTEST_SKIP() << result;
  // The text is the standard library's own, such as "... device not available".
  EXPECT_EQ(result.rfind("failed: ", 0), 0u) << result;
  // More than the bare prefix means that RandomBytes filled in an error message.
  EXPECT_GT(result.size(), std::string("failed: ").size()) << result;
}

// The first getrandom call fails with EINTR; the retry must go to the kernel
// again, not to the fallback (which here is a device that cannot be had).
TEST(RandomBytes, RetriesAnInterruptedKernelCall) {
  SKIP_WITHOUT_FILTERS();
  const std::string result = RunInChild([] {
    // The three variables are static so that the thread's captureless lambda can use them and they
    // outlive this function, because the thread is detached.
    static std::uint8_t buf[16] = {};
    static std::atomic<int> listener{-1};
    static std::atomic<int> calls{0};
    // The thread starts before the filter is installed and so is not bound by it. It must exist by
    // then, because a filtered call blocks until somebody answers.
    std::thread supervisor([] {
      while (listener.load() < 0) std::this_thread::yield();
      while (true) {
        // Declared inside the loop so that it is zeroed for each receive; the kernel rejects a
        // notification buffer that is not all zero.
        seccomp_notif request{};
        if (::ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
          if (errno == EINTR) continue;
          return;
        }
        seccomp_notif_resp response{};
        response.id = request.id;
        // Other code in the process may call getrandom too. Comparing the first argument with our
        // buffer keeps such calls out of the count, and they go through unchanged.
        const bool ours = request.data.args[0] == reinterpret_cast<std::uintptr_t>(buf);
        // The counter rises only for our own calls, because && stops at a false left side. The
        // first gets EINTR and later ones continue into the kernel.
        if (ours && ++calls == 1) {
          response.error = -EINTR;
        } else {
          response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        ::ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_SEND, &response);
      }
    });
    supervisor.detach();
    const int fd = InstallFilter(Refuse::NotifyGetrandom);
    if (fd < 0) return std::string("filter unavailable");
    // Publishing the descriptor releases the thread from its spin. This must happen before
    // RandomBytes is called, or that call would wait for an answer that never comes.
    listener = fd;
    std::string error;
    const bool ok = RandomBytes(buf, sizeof buf, "no-such-device-token", error);
    return std::string(ok ? "ok" : "failed: " + error) + " calls=" + std::to_string(calls.load());
  });
  if (result == "filter unavailable") GTEST_SKIP() << result;
  // Two calls are one interrupted and one completed. A missing retry would fall back to the
  // unusable device and report a failure with calls=1.
  EXPECT_EQ(result, "ok calls=2");
}

TEST(HexLower, EncodesEachByteHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x0a};
  EXPECT_EQ(HexLower(bytes, 3), "00ff0a");
  EXPECT_EQ(HexLower(bytes, 0), "");
  Sha256Digest digest{};
  // Setting the first and last of the 32 bytes shows that the digest overload covers the whole
  // array in order: 2 + 60 + 2 = 64 digits.
  digest[0] = 0xab;
  digest[31] = 0x01;
  EXPECT_EQ(HexLower(digest), "ab" + std::string(60, '0') + "01");
}

// The length must be exactly twice the byte count, so empty text is valid for 0 bytes. The row
// with a zero byte has the right length and must fail on that character.
TEST(IsLowerHex, AcceptsExactlyTwoLowerDigitsPerByte) {
  const std::string good(64, 'a');
  const struct {
    std::string text;
    std::size_t bytes;
    bool valid;
  } cases[] = {
      {"0123456789abcdef", 8, true},
      {good, 32, true},
      {good.substr(0, 63) + "A", 32, false},
      {good.substr(0, 63), 32, false},
      {good + "0", 32, false},
      {"0g", 1, false},
      {std::string("0\0", 2), 1, false},
      {"", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLowerHex(c.text, c.bytes), c.valid) << c.text;
}

// Differences at the first and last position, a shorter prefix and an empty side are all unequal.
// The last row differs only after a zero byte, where a C string comparison would stop and call the
// texts equal.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "/" << c.b;
}

}  // namespace
}  // namespace krv
