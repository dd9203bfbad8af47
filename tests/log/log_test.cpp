// The log unit with standard error on a real file: the text of each line at
// each priority, the journal's prefix, what quiet leaves out, lines longer
// than the unit's own buffer, how the journal's stream is recognised, and
// the budgets of lines a source can cause.
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log_budget.h"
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

// ---- The budgets of lines a source can cause, on a hand-set clock.

double g_budget_clock = 0;
double BudgetClock() { return g_budget_clock; }

class LogBudgetToFile : public LogToFile {
 protected:
  void SetUp() override {
    LogToFile::SetUp();
    ResetLogBudgets();
    g_budget_clock = 1000;
    SetLogBudgetClock(BudgetClock);
  }
  void TearDown() override {
    SetLogBudgetClock(nullptr);
    ResetLogBudgets();
    LogToFile::TearDown();
  }
};

void BadConnect(const char* source) {
  KRV_LOG_LIMITED(kWarning, "bad Connect", source, "bad Connect (peer %s)", source);
}

TEST_F(LogBudgetToFile, AWarningShowsOnceAMinuteThenSaysHowManyItLeftOut) {
  const std::uint64_t suppressed_before = LogLinesSuppressed();
  BadConnect("10.0.0.1:1");
  g_budget_clock += 1;
  BadConnect("10.0.0.2:2");
  BadConnect("10.0.0.3:3");
  EXPECT_EQ(Written(), "[krvserv] bad Connect (peer 10.0.0.1:1)\n");
  EXPECT_EQ(LogLinesSuppressed() - suppressed_before, 2u);
  // Not before the minute is over; then once, naming the first left out.
  g_budget_clock = 1059.9;
  FlushLogBudgets();
  EXPECT_EQ(Written(), "[krvserv] bad Connect (peer 10.0.0.1:1)\n");
  g_budget_clock = 1060;
  FlushLogBudgets();
  FlushLogBudgets();
  const std::string summary =
      "[krvserv] bad Connect: 2 linhas omitidas no último minuto (exemplo: 10.0.0.2:2)\n";
  EXPECT_EQ(Written(), "[krvserv] bad Connect (peer 10.0.0.1:1)\n" + summary);
  // The next one opens a new minute and is written.
  g_budget_clock = 1200;
  BadConnect("10.0.0.4:4");
  EXPECT_EQ(Written(), "[krvserv] bad Connect (peer 10.0.0.1:1)\n" + summary +
                           "[krvserv] bad Connect (peer 10.0.0.4:4)\n");
}

TEST_F(LogBudgetToFile, ALineAfterTheMinuteWritesTheSummaryFirst) {
  BadConnect("10.0.0.1:1");
  BadConnect("10.0.0.2:2");
  g_budget_clock += 61;  // no flush in between
  BadConnect("10.0.0.3:3");
  EXPECT_EQ(Written(),
            "[krvserv] bad Connect (peer 10.0.0.1:1)\n"
            "[krvserv] bad Connect: 1 linhas omitidas no último minuto (exemplo: 10.0.0.2:2)\n"
            "[krvserv] bad Connect (peer 10.0.0.3:3)\n");
}

// Per kind and per priority: what a minute lets through, and what quiet
// leaves out without counting it.
TEST_F(LogBudgetToFile, EachKindHasTheAllowanceOfItsPriority) {
  static LogBudget event{"ConnectionEstablished", LogPriority::kEvent};
  static LogBudget detail{"Connect", LogPriority::kDetail};
  static LogBudget other_event{"ClientLogin", LogPriority::kEvent};
  const struct {
    LogBudget* budget;
    bool quiet;
    std::uint32_t sent;
    std::size_t written;
    std::uint64_t suppressed;
  } cases[] = {
      {&event, false, kEventLinesPerMinute, kEventLinesPerMinute, 0},
      {&event, false, 1000, kEventLinesPerMinute, 1000 - kEventLinesPerMinute},
      {&detail, false, 1000, kDetailLinesPerMinute, 1000 - kDetailLinesPerMinute},
      {&detail, true, 1000, 0, 0},
      {&other_event, true, 1000, kEventLinesPerMinute, 1000 - kEventLinesPerMinute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.budget->kind) + (c.quiet ? " quiet" : ""));
    ResetLogBudgets();
    ASSERT_EQ(::ftruncate(2, 0), 0);
    ASSERT_EQ(::lseek(2, 0, SEEK_SET), 0);
    ConfigureLog({false, c.quiet});
    const std::uint64_t before = LogLinesSuppressed();
    for (std::uint32_t i = 0; i < c.sent; ++i) LogLimited(*c.budget, "10.0.0.9:9", "linha %u", i);
    const std::string written = Written();
    EXPECT_EQ(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')),
              c.written);
    EXPECT_EQ(LogLinesSuppressed() - before, c.suppressed);
  }
}

// Kinds of one priority also share a minute: a flood reaching many kinds
// at once is held to it.
TEST_F(LogBudgetToFile, EventKindsShareTheirPrioritysMinute) {
  static LogBudget kinds[8] = {{"k0", LogPriority::kEvent}, {"k1", LogPriority::kEvent},
                               {"k2", LogPriority::kEvent}, {"k3", LogPriority::kEvent},
                               {"k4", LogPriority::kEvent}, {"k5", LogPriority::kEvent},
                               {"k6", LogPriority::kEvent}, {"k7", LogPriority::kEvent}};
  const std::uint64_t before = LogLinesSuppressed();
  for (LogBudget& kind : kinds) {
    for (std::uint32_t i = 0; i < kEventLinesPerMinute; ++i) LogLimited(kind, "", "linha");
  }
  const std::string written = Written();
  EXPECT_EQ(static_cast<std::uint32_t>(std::count(written.begin(), written.end(), '\n')),
            kEventLinesPerMinuteInAll);
  EXPECT_EQ(LogLinesSuppressed() - before, 8 * kEventLinesPerMinute - kEventLinesPerMinuteInAll);
  // A new minute, a new share.
  g_budget_clock += 60;
  LogLimited(kinds[7], "", "outra");
  EXPECT_NE(Written().find("[krvserv] outra\n"), std::string::npos);
}

TEST_F(LogBudgetToFile, ALineWithoutASourceIsSummedUpWithoutASample) {
  for (int i = 0; i < 3; ++i) {
    KRV_LOG_LIMITED(kWarning, "RPC confiável descartado", "", "RPC confiável descartado: %d", i);
  }
  FlushLogBudgets(g_budget_clock + 60);
  EXPECT_EQ(Written(),
            "[krvserv] RPC confiável descartado: 0\n"
            "[krvserv] RPC confiável descartado: 2 linhas omitidas no último minuto\n");
}

}  // namespace
}  // namespace krv::test
