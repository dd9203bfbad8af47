/*
 * Plays the exchange as a strict sequence in which each wait must succeed before the next request
 * goes out. A step that fails adds a test failure with the server's log and returns at once, since
 * ADD_FAILURE does not leave the function.
 */
#include "match_start.h"

#include <gtest/gtest.h>

#include "lobby/rpc_args.h"
#include "support/test_client.h"

namespace krv::test {

bool PlayMatchStart(std::uint16_t port, const ServerProcess& server) {
  TestClient client(port);
  if (!client.Handshake(5)) {
    ADD_FAILURE() << "no handshake\n" << server.Log();
    return false;
  }
  Bytes login;
  AppendI64(login, 42);
  AppendString(login, "ticket");
  AppendI64(login, 0);
  AppendI32(login, 0);
  AppendI32(login, 0);
  client.SendRpc("ClientLogin", login);
  if (!client.WaitRpc("PartySize")) {
    ADD_FAILURE() << "no login\n" << server.Log();
    return false;
  }
  client.SendRpc("JPR", MakeInt32Args(2));
  if (!client.WaitRpc("FullRoomTimer")) {
    ADD_FAILURE() << "no selection\n" << server.Log();
    return false;
  }
  ChooseLoadoutAndReady(client);
  // The ping is sent only once "BeginMatch" has arrived; either failing gives the same message.
  if (!client.WaitRpc("BeginMatch") || !client.Ping()) {
    ADD_FAILURE() << "no match start\n" << server.Log();
    return false;
  }
  client.Disconnect();
  // The 5 matches the number given to Handshake.
  if (!server.WaitForLog("[krvserv] Disconnect peerNum=5")) {
    ADD_FAILURE() << "no disconnect\n" << server.Log();
    return false;
  }
  return true;
}

}  // namespace krv::test
