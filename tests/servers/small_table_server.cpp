// The server with a small peer table, for the flood tests only: the first
// two arguments are the table's capacity (the rate-limit table's too) and
// its idle time in seconds, the rest the server's own command line. Never
// installed; operators have no way to change these limits.
#include <cstdio>
#include <cstdlib>

#include "servers/test_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CAPACITY IDLE_SECONDS [krvserv options]\n", argv[0]);
    return 2;
  }
  krv::PeerTableLimits limits;
  limits.capacity = std::strtoull(argv[1], nullptr, 10);
  limits.idle_seconds = std::strtod(argv[2], nullptr);
  limits.rate_capacity = limits.capacity;
  return krv::test::RunWithServerOptions(argc, argv, 2, limits);
}
