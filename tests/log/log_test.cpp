// The log unit with standard error on a real file: the text of each line at
// each priority, the journal's prefix, what quiet leaves out, lines longer
// than the unit's own buffer, and how the journal's stream is recognised.
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/process.h"

namespace krv::test {
namespace {

// Standard error sent to a file for the fixture's lifetime; the log's
// settings put back as they were.
class LogToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
  }
  void TearDown() override {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ConfigureLog({});
    ::unsetenv("JOURNAL_STREAM");
  }
  std::string Written() {
    std::fflush(stderr);
    return ReadFile(path_);
  }
  // "DEVICE:INODE" of the file standard error now writes to.
  std::string StreamId() const {
    struct stat st {};
    ::fstat(2, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  TempDir dir_;
  std::string path_ = dir_.File("stderr");
  int saved_ = -1;
};

void WriteOneOfEach() {
  LogFailure("falha %d", 3);
  LogWarning("aviso %s", "x");
  LogEvent("evento");
  LogDetail("detalhe %.1f", 1.5);
  LogBare(LogPriority::kFailure, "bad --bind");
}

TEST_F(LogToFile, EachSettingWritesTheLinesItShould) {
  const struct {
    LogSettings settings;
    const char* expected;
  } cases[] = {
      {{false, false},
       "[krvserv] falha 3\n[krvserv] aviso x\n[krvserv] evento\n[krvserv] detalhe 1.5\n"
       "bad --bind\n"},
      {{true, false},
       "<3>[krvserv] falha 3\n<4>[krvserv] aviso x\n<6>[krvserv] evento\n"
       "<7>[krvserv] detalhe 1.5\n<3>bad --bind\n"},
      {{false, true}, "[krvserv] falha 3\n[krvserv] aviso x\n[krvserv] evento\nbad --bind\n"},
      {{true, true},
       "<3>[krvserv] falha 3\n<4>[krvserv] aviso x\n<6>[krvserv] evento\n<3>bad --bind\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("journal=") + (c.settings.journal ? "1" : "0") +
                 " quiet=" + (c.settings.quiet ? "1" : "0"));
    ASSERT_EQ(::ftruncate(2, 0), 0);
    ASSERT_EQ(::lseek(2, 0, SEEK_SET), 0);
    ConfigureLog(c.settings);
    WriteOneOfEach();
    EXPECT_EQ(Written(), c.expected);
    EXPECT_EQ(LogEnabled(LogPriority::kDetail), !c.settings.quiet);
    EXPECT_TRUE(LogEnabled(LogPriority::kEvent));
  }
}

TEST_F(LogToFile, ALongLineIsWrittenWhole) {
  ConfigureLog({true, false});
  const std::string nickname(5000, 'n');
  LogEvent("MapPreferencesChanged: %s", nickname.c_str());
  EXPECT_EQ(Written(), "<6>[krvserv] MapPreferencesChanged: " + nickname + "\n");
}

// A client's text cannot end the line and begin one of its own.
// A file that takes only part of a write (here the file-size limit, as a
// full disk would) keeps whole lines: the cut one is taken back out, and
// the next never starts in the middle of it. Buffered turns and single
// lines alike.
TEST_F(LogToFile, AStreamThatTakesPartOfAWriteGetsWholeLinesOnly) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "line by line");
    ASSERT_EQ(::ftruncate(2, 0), 0);
    ASSERT_EQ(::lseek(2, 0, SEEK_SET), 0);
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    BufferLog(buffered);
    for (int i = 0; i < 60; ++i) {
      LogEvent("linha %d de um disco que enche: %s", i, "texto para ocupar espaço");
      if (i % 7 == 0) FlushLog();
    }
    BufferLog(false);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    LogEvent("depois");
    const std::string text = Written();
    ASSERT_GT(text.size(), 900u);
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << text.substr(start);
      const std::string line = text.substr(start, end - start);
      EXPECT_TRUE(line.rfind("[krvserv] linha ", 0) == 0 || line == "[krvserv] depois") << line;
      start = end + 1;
      ++lines;
    }
    EXPECT_EQ(text.substr(text.size() - 7), "depois\n");
    EXPECT_LT(lines, 60);
  }
  std::signal(SIGXFSZ, old_handler);
}

TEST_F(LogToFile, ControlBytesInTheTextAreEscaped) {
  ConfigureLog({true, false});
  LogDetail("MapPreferencesChanged: %s", "a\n<3>[krvserv] falso\r\x7f\tb");
  const std::string long_text = std::string(600, 'x') + "\n";
  LogDetail("%s", long_text.c_str());
  EXPECT_EQ(Written(),
            "<7>[krvserv] MapPreferencesChanged: a\\x0a<3>[krvserv] falso\\x0d\\x7f\\x09b\n"
            "<7>[krvserv] " +
                std::string(600, 'x') + "\\x0a\n");
}

TEST_F(LogToFile, TheJournalIsRecognisedByTheDeviceAndInodeOfStandardError) {
  const std::string id = StreamId();
  const std::string device = id.substr(0, id.find(':'));
  const std::string inode = id.substr(id.find(':') + 1);
  const struct {
    const char* value;  // null: unset
    bool journal;
  } cases[] = {
      {nullptr, false}, {"", false}, {"garbage", false}, {":", false}, {"1:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", c.value, 1);
    }
    EXPECT_EQ(StderrIsJournal(), c.journal);
  }
  for (const std::string& value : {id + "x", " " + id, "-" + id, device + ":" + inode + "1",
                                   device + "1:" + inode, device + ":", ":" + inode}) {
    SCOPED_TRACE(value);
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_FALSE(StderrIsJournal());
  }
  ::setenv("JOURNAL_STREAM", id.c_str(), 1);
  EXPECT_TRUE(StderrIsJournal());
}

}  // namespace
}  // namespace krv::test
