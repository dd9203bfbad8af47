// The zone address that "BeginMatch" announces, through the real server:
// the --bind text by default, --zone-host when given, and the start-up
// warning whenever players would be told to connect to 0.0.0.0.
#include <gtest/gtest.h>

#include "lobby_e2e.h"

namespace krv::test {
namespace {

const char kWarning[] =
    "[krvserv] aviso: BeginMatch anunciaria a zona em 0.0.0.0; informe o endereço público com "
    "--zone-host\n";

struct ZoneCase {
  std::string name;
  std::vector<std::string> options;
  std::string announced;
  bool warns;
};

class ZoneHost : public LobbyE2e, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ZoneHost, BeginMatchAnnouncesTheConfiguredHost) {
  const ZoneCase& c = GetParam();
  std::vector<std::string> options = {"--match-size", "1",   "--selection-timeout", "0.2",
                                      "--launch-delay", "0", "--zone-port",         "7001"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  StartServer(options);

  Player player = LogIn(77);
  Enqueue(player, 2);
  const Bytes args = NextArgs(player, "BeginMatch");
  // The warning is written after the lobby line that marks the server as
  // started, but before its first datagram is served: here it is in the log.
  EXPECT_EQ(LogHas(kWarning), c.warns) << server_.Log();
  R reader(args.data(), args.size());
  const std::string zone_name = reader.lstr();
  EXPECT_EQ(reader.lstr(), c.announced);
  EXPECT_EQ(reader.int32(), 7001);
  EXPECT_EQ(reader.int32(), 2);
  EXPECT_FALSE(reader.failed);
  EXPECT_EQ(reader.pos, args.size());
  EXPECT_FALSE(zone_name.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneHost,
    ::testing::Values(
        ZoneCase{"Default", {}, "127.0.0.1", false},
        // Listening on every address announces 0.0.0.0 unless told better.
        ZoneCase{"EveryAddress", {"--bind", "0.0.0.0"}, "0.0.0.0", true},
        ZoneCase{"EveryAddressWithHost", {"--bind", "0.0.0.0", "--zone-host", "play.example.net"},
                 "play.example.net", false},
        ZoneCase{"LastWins", {"--zone-host", "203.0.113.9", "--zone-host", "198.51.100.4"},
                 "198.51.100.4", false},
        ZoneCase{"AnnouncedEveryAddress", {"--zone-host", "0.0.0.0"}, "0.0.0.0", true},
        // An empty --zone-host counts as absent.
        ZoneCase{"EmptyIsAbsent", {"--zone-host", ""}, "127.0.0.1", false}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

}  // namespace
}  // namespace krv::test
