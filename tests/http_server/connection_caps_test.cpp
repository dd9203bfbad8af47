// The choices behind the connection caps, in process: which connection a
// newcomer displaces, from a table of connection states, and the cap a
// descriptor limit leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_server/descriptor_budget.h"
#include "http_server/displacement.h"

namespace krv {
namespace {

using std::chrono::seconds;

// A fixed instant in place of the real clock: silences are worked out from it, so no test has to
// sleep. The hour keeps it apart from a value-initialized time point.
const HttpClock::time_point kT0 = HttpClock::time_point{} + std::chrono::hours(1);

struct State {
  const char* name;
  ConnectionPhase phase;
  int silent_seconds;  // since last heard, at kT0 + 100 s
  std::size_t received;
  const char* host;
  const char* network;
  bool seen = true;  // by the service loop
  int age_seconds = 100;  // since accepted, at kT0 + 100 s
  bool returning = false;
};

// When the choices are made.
const HttpClock::time_point kNow = kT0 + seconds(100);

std::vector<HttpConnection> Table(const std::vector<State>& states) {
  std::vector<HttpConnection> table;
  int fd = 100;
  for (const State& state : states) {
    HttpConnection connection;
    connection.fd = fd++;
    connection.peer = state.name;
    connection.phase = state.phase;
    connection.last_heard = kT0 + seconds(100 - state.silent_seconds);
    connection.reader.received.assign(state.received, 'x');
    connection.host_key = state.host;
    connection.network_key = state.network;
    connection.seen_by_poll = state.seen;
    connection.accepted_at = kNow - std::chrono::milliseconds(state.age_seconds * 1000);
    connection.returning = state.returning;
    table.push_back(std::move(connection));
  }
  return table;
}

// The choice, with every group counted as holding as many as the others
// (`counted` false: the order by progress alone) or as the table holds.
std::string Chosen(const std::vector<HttpConnection>& table, CapScope scope,
                   const std::string& key = "", bool counted = false) {
  ConnectionCounts per_host;
  ConnectionCounts per_network;
  for (const HttpConnection& connection : table) {
    if (!counted || connection.fd < 0 || connection.host_key.empty()) continue;
    ++per_host[connection.host_key];
    ++per_network[connection.network_key];
  }
  const std::optional<std::size_t> chosen =
      ChooseDisplaced(table, kNow, HeldConnections{per_host, per_network}, scope, key);
  return chosen ? table[*chosen].peer : "none";
}

constexpr auto kReading = ConnectionPhase::Reading;
constexpr auto kWriting = ConnectionPhase::Writing;
constexpr auto kLingering = ConnectionPhase::Lingering;

TEST(Displacement, TheLeastAdvancedReaderGoes) {
  const std::vector<HttpConnection> table = Table({
      {"answering, silent longest", kWriting, 9, 0, "a", "n1"},
      {"reading, silent 5 s", kReading, 5, 100, "a", "n1"},
      {"reading, silent 7 s", kReading, 7, 40, "b", "n1"},
      {"reading, silent 7 s, less sent", kReading, 7, 10, "c", "n2"},
      {"proxy, silent 1 s", kReading, 1, 0, "", ""},
      {"reading, just now", kReading, 0, 0, "a", "n2"},
      {"accepted, not yet looked at", kReading, 50, 0, "c", "n2", false},
  });
  // The answering row (9 s) and the one not yet looked at (50 s) are passed over despite their
  // longer silence. Two readers tie at 7 s, and the one with 10 bytes goes before the one with 40.
  EXPECT_EQ(Chosen(table, CapScope::All), "reading, silent 7 s, less sent");
  EXPECT_EQ(Chosen(table, CapScope::Host, "a"), "reading, silent 5 s");
  // The 10-byte reader belongs to n2, so within n1 the 7 s reader with 40 bytes beats the one
  // silent for 5 s.
  EXPECT_EQ(Chosen(table, CapScope::Network, "n1"), "reading, silent 7 s");
  EXPECT_EQ(Chosen(table, CapScope::Network, "n2"), "reading, silent 7 s, less sent");
  // A trusted proxy's connections are in no host or subnet.
  EXPECT_EQ(Chosen(table, CapScope::Host, ""), "none");
}

TEST(Displacement, ALingeringConnectionGoesBeforeAnyReader) {
  const std::vector<HttpConnection> table = Table({
      {"reading, silent longest", kReading, 9, 0, "a", "n"},
      {"lingering, just now", kLingering, 0, 0, "a", "n"},
      {"lingering, silent 2 s", kLingering, 2, 0, "b", "n"},
      {"reading, other subnet", kReading, 9, 0, "c", "m"},
  });
  EXPECT_EQ(Chosen(table, CapScope::All), "lingering, silent 2 s");
  // The phase outranks silence: host a's reader has been silent for 9 s, yet the connection
  // lingering for 0 s goes first.
  EXPECT_EQ(Chosen(table, CapScope::Host, "a"), "lingering, just now");
  EXPECT_EQ(Chosen(table, CapScope::Network, "n"), "lingering, silent 2 s");
  // Nothing lingers in m, so the choice falls back to its reader.
  EXPECT_EQ(Chosen(table, CapScope::Network, "m"), "reading, other subnet");
}

TEST(Displacement, NoneWhenEveryConnectionIsBeingAnswered) {
  std::vector<HttpConnection> table = Table({
      {"answering", kWriting, 9, 0, "a", "n"},
      {"closed", kReading, 9, 0, "a", "n"},
      {"other host", kReading, 9, 0, "b", "m"},
      {"not yet looked at", kReading, 9, 0, "a", "n", false},
  });
  // Closed only after Table has run, which gives every row a non-negative number. Host a is then
  // left with a writer, a closed slot and an unseen reader, none of which may be displaced.
  table[1].fd = -1;
  EXPECT_EQ(Chosen(table, CapScope::Host, "a"), "none");
  EXPECT_EQ(Chosen(table, CapScope::Network, "n"), "none");
  EXPECT_EQ(Chosen(table, CapScope::All), "other host");
  EXPECT_EQ(Chosen({}, CapScope::All), "none");
}

// A newcomer keeps its slot for its first second, unless its address just
// had one displaced unanswered; among the rest, the biggest /24, then the
// biggest address, then a returning address go first.
TEST(Displacement, NewcomersAreShieldedAndCrowdsGoFirst) {
  const std::vector<HttpConnection> table = Table({
      {"lone, silent longest", kReading, 90, 0, "a", "n1"},
      {"crowd /24, address 1", kReading, 5, 0, "b", "n2"},
      {"crowd /24, address 1 again", kReading, 6, 0, "b", "n2"},
      {"crowd /24, address 2", kReading, 7, 0, "c", "n2"},
      {"newcomer in the crowd /24", kReading, 0, 0, "d", "n2", true, 0},
      {"returning newcomer", kReading, 0, 0, "e", "n3", true, 0, true},
      {"lone newcomer", kReading, 0, 0, "f", "n4", true, 0},
  });
  const struct {
    CapScope scope;
    const char* key;
    const char* chosen;
  } cases[] = {
      {CapScope::All, "", "crowd /24, address 1 again"},
      {CapScope::Network, "n2", "crowd /24, address 1 again"},
      {CapScope::Host, "b", "crowd /24, address 1 again"},
      {CapScope::Host, "c", "crowd /24, address 2"},
      {CapScope::Host, "d", "none"},
      {CapScope::Network, "n3", "returning newcomer"},
      {CapScope::Network, "n4", "none"},
      {CapScope::Network, "n1", "lone, silent longest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Chosen(table, c.scope, c.key, true), c.chosen);
  }
  // The grace is one second.
  std::vector<HttpConnection> aged = Table({
      {"999 ms old", kReading, 0, 0, "a", "n1", true, 0},
      {"1 s old", kReading, 0, 0, "b", "n2", true, 1},
  });
  aged[0].accepted_at = kNow - std::chrono::milliseconds(999);
  EXPECT_EQ(Chosen(aged, CapScope::All, "", true), "1 s old");
  EXPECT_EQ(GraceEnds(aged[0]), kNow + std::chrono::milliseconds(1));
  // Among equals the returning one goes first.
  const std::vector<HttpConnection> equals = Table({
      {"silent longer", kReading, 9, 0, "a", "n1"},
      {"returning", kReading, 2, 0, "b", "n2", true, 100, true},
  });
  EXPECT_EQ(Chosen(equals, CapScope::All, "", true), "returning");
}

TEST(Displacement, AnAddressIsReturningForTenSecondsAfterADisplacement) {
  DisplacedAddresses displaced;
  NoteDisplaced(displaced, "a", kT0);
  NoteDisplaced(displaced, "", kT0);  // a trusted proxy's: never marked
  EXPECT_TRUE(Returning(displaced, "a", kT0 + seconds(9)));
  EXPECT_FALSE(Returning(displaced, "a", kT0 + seconds(10)));
  EXPECT_FALSE(Returning(displaced, "b", kT0));
  EXPECT_TRUE(displaced.last.count("") == 0);
  // A full table of marks first forgets the expired ones.
  for (std::size_t i = 1; i < kMaxReturningAddresses; ++i) {
    std::string host = "x";
    host += std::to_string(i);
    NoteDisplaced(displaced, host, kT0 + seconds(5));
  }
  NoteDisplaced(displaced, "late", kT0 + seconds(12));
  EXPECT_FALSE(Returning(displaced, "a", kT0 + seconds(12)));
  EXPECT_TRUE(Returning(displaced, "x1", kT0 + seconds(12)));
  EXPECT_TRUE(Returning(displaced, "late", kT0 + seconds(12)));
}

// The cap is the limit less the open descriptors and the reserve, held between 0 and the ceiling
// of 256. With limit 10 and 6 open, the 4 left do not exceed the reserve, so the result is 0 and
// not a wrapped unsigned number.
TEST(DescriptorBudget, TheCapLeavesTheReserve) {
  const struct {
    std::uint64_t limit;
    std::size_t open;
    std::size_t cap;
  } cases[] = {
      {1024, 6, 256},  // the usual limit: the ceiling holds
      {64, 6, 64 - 6 - kReservedDescriptors},
      {64, 40, 64 - 40 - kReservedDescriptors},
      {16 + kReservedDescriptors, 16, 0},
      {10, 6, 0},
      {UINT64_MAX, 6, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCapForLimit(c.limit, c.open, 256), c.cap) << c.limit << " " << c.open;
  }
}

TEST(DescriptorBudget, OpenDescriptorsAreCountedBelowTheLimit) {
  const std::size_t before = OpenDescriptorsBelow(UINT64_MAX);
  ASSERT_GE(before, 3u);
  // dup takes the lowest free number, so every number below the new one is already in use.
  const int extra = ::dup(0);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(OpenDescriptorsBelow(UINT64_MAX), before + 1);
  // Only numbers below the limit count: the new one is the first at or
  // past its own number.
  const auto number = static_cast<std::uint64_t>(extra);
  // If dup returned 5, the numbers below 6 include it and those below 5 do not, so the counts
  // differ by one.
  EXPECT_EQ(OpenDescriptorsBelow(number + 1), OpenDescriptorsBelow(number) + 1);
  ::close(extra);
}

}  // namespace
}  // namespace krv
