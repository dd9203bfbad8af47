// The control socket's request lines: what each command takes, and that
// anything malformed or oversized is refused with a reason.
#include "control/control_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "control/control_tables.h"

namespace krv {
namespace {

TEST(ControlLine, ReadsEachCommand) {
  ControlRequest request;
  std::string error;
  ASSERT_TRUE(ParseControlLine("json players", request, error)) << error;
  EXPECT_EQ(request.verb, ControlVerb::kPlayers);
  EXPECT_TRUE(request.json);

  ASSERT_TRUE(ParseControlLine("kick 12 foi  embora", request, error)) << error;
  EXPECT_EQ(request.verb, ControlVerb::kKick);
  EXPECT_EQ(request.client_id, 12);
  EXPECT_EQ(request.reason, "foi  embora");

  ASSERT_TRUE(ParseControlLine("kick 10.0.0.5:4000", request, error)) << error;
  EXPECT_EQ(request.client_id, -1);
  EXPECT_FALSE(request.any_port);
  EXPECT_EQ(ntohs(request.address.sin_port), 4000);
  ASSERT_TRUE(ParseControlLine("kick 10.0.0.5", request, error)) << error;
  EXPECT_TRUE(request.any_port);

  ASSERT_TRUE(ParseControlLine("ban 203.0.113.0/24 2h flood de Connect", request, error)) << error;
  EXPECT_EQ(request.verb, ControlVerb::kBan);
  EXPECT_EQ(BanTargetText(request.target), "203.0.113.0/24");
  EXPECT_EQ(request.duration, 7200);
  EXPECT_EQ(request.reason, "flood de Connect");

  // A second word that is no duration starts the reason; no end then.
  ASSERT_TRUE(ParseControlLine("ban uid:42 trapaça", request, error)) << error;
  EXPECT_EQ(request.duration, 0);
  EXPECT_EQ(request.reason, "trapaça");

  ASSERT_TRUE(ParseControlLine("unban 2001:db8::/48", request, error)) << error;
  EXPECT_EQ(request.verb, ControlVerb::kUnban);
}

TEST(ControlLine, RefusesWhatIsMalformed) {
  const std::string refused[] = {
      "",
      "json",
      "shutdown",
      "players now",
      "kick",
      "kick 0",
      "kick 99999999999",
      "kick 10.0.0.5:0",
      "kick 10.0.0.5:70000",
      "kick 10.0.0.5:",
      "kick somebody",
      "ban",
      "ban 0.0.0.0/0",
      "ban 10.0.0.1/24",
      "ban uid:0",
      "ban 10.0.0.1 0h",
      "ban 10.0.0.1 3700d",
      "ban 10.0.0.1 1h " + std::string(kMaxBanReasonBytes + 1, 'x'),
      "ban 10.0.0.1 1h tab\there",
      "ban 10.0.0.1 1h \xc3",
      "unban 10.0.0.1 extra",
      std::string(kMaxControlLineBytes, 'x'),
  };
  for (const std::string& line : refused) {
    ControlRequest request;
    std::string error;
    EXPECT_FALSE(ParseControlLine(line, request, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(ControlTables, PlayersAsATableAndAsJson) {
  PlayerRow row;
  row.client_id = 3;
  row.uid = 42;
  row.address = "127.0.0.1:5000";
  row.room_id = 1;
  row.phase = 1;
  row.online_seconds = 125;
  row.silent_seconds = 0.25;
  const std::string table = RenderPlayers({row}, false);
  EXPECT_EQ(table,
            "CLIENTE  UID  ENDEREÇO        SALA  FASE     ONLINE  SILÊNCIO\n"
            "3        42   127.0.0.1:5000  1     seleção  2m05s   0.2s\n"
            "1 jogador(es)\n");
  EXPECT_EQ(RenderPlayers({row}, true),
            "{\"ok\":true,\"players\":[{\"client_id\":3,\"uid\":42,\"address\":\"127.0.0.1:5000\","
            "\"room_id\":1,\"phase\":\"selection\",\"online_seconds\":125.0,"
            "\"silent_seconds\":0.2}]}\n");
}

}  // namespace
}  // namespace krv
