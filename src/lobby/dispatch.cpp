// RPC dispatch by exact, case-sensitive name.
#include <cstdio>

#include "lobby/lobby.h"
#include "main/server_ctx.h"

namespace krv {

void HandleRpc(ServerCtx& ctx, Peer& peer, const Msg& msg, const std::string& name, R& reader) {
  (void)ctx;
  (void)peer;
  (void)msg;
  (void)reader;
  std::fprintf(stderr, "[krvserv] unhandled RPC %s\n", name.c_str());
}

}  // namespace krv
