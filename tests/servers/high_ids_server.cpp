// The server with its client id counter started near the largest id, for
// the id wrap test only: the first argument is the first client id to hand
// out, the rest the server's own command line. Never installed.
#include <cstdio>
#include <cstdlib>

#include "servers/test_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIRST_CLIENT_ID [krvserv options]\n", argv[0]);
    return 2;
  }
  krv::IdCounterStart ids;
  ids.first_client_id = static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10));
  return krv::test::RunWithServerOptions(argc, argv, 1, {}, ids);
}
