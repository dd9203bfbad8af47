// Login bookkeeping on a context built in the test: which uid keeps which
// client id when one peer logs in under several uids.
#include <gtest/gtest.h>

#include "session_ctx_fixture.h"

namespace krv {
namespace {

using SessionInProcess = LobbyInProcess;

void LogIn(ServerCtx& ctx, Peer& peer, std::int64_t uid) {
  Bytes args;
  AppendI64(args, uid);
  AppendString(args, "");
  AppendI64(args, 0);
  AppendI32(args, 0);
  AppendI32(args, 0);
  R reader(args.data(), args.size());
  HandleClientLogin(ctx, peer, reader);
}

TEST_F(SessionInProcess, AnotherUidOnTheSamePeerDropsTheSeatlessMapping) {
  const std::size_t p = AddPeer(-1, 0);
  for (std::int64_t uid = 1; uid <= 50; ++uid) LogIn(ctx_, peer(p), uid);
  EXPECT_EQ(peer(p).client_id, 50);
  EXPECT_EQ(peer(p).user_id, 50);
  EXPECT_EQ(ctx_.user_client, (std::map<std::int64_t, int>{{50, 50}}));

  // A uid that comes back starts afresh either way.
  LogIn(ctx_, peer(p), 7);
  EXPECT_EQ(peer(p).client_id, 51);
  EXPECT_EQ(ctx_.user_client, (std::map<std::int64_t, int>{{7, 51}}));
}

TEST_F(SessionInProcess, ASeatedUidKeepsItsClientIdWhenThePeerMovesOn) {
  const std::size_t p = AddPeer(-1, 0);
  LogIn(ctx_, peer(p), 10);
  HandleQueueRequest(ctx_, peer(p), 1, 0.0);
  LogIn(ctx_, peer(p), 20);
  EXPECT_EQ(peer(p).client_id, 2);
  EXPECT_EQ(ctx_.user_client, (std::map<std::int64_t, int>{{10, 1}, {20, 2}}));

  const std::size_t q = AddPeer(-1, 0);
  LogIn(ctx_, peer(q), 10);
  EXPECT_EQ(peer(q).client_id, 1);
  EXPECT_TRUE(peer(p).established);  // holds client 2, not 1: left alone
  EXPECT_EQ(peer(p).client_id, 2);
}

}  // namespace
}  // namespace krv
