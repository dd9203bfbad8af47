// The server with its client id counter started near the largest id, for
// the id wrap test only: the first argument is the first client id to hand
// out, the rest the server's own command line. Never installed.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "main/args.h"
#include "main/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIRST_CLIENT_ID [krvserv options]\n", argv[0]);
    return 2;
  }
  krv::IdCounterStart ids;
  ids.first_client_id = static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10));
  std::vector<char*> args = {argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  krv::Settings settings;
  const krv::ParseOutcome outcome =
      krv::ParseArgs(static_cast<int>(args.size()), args.data(), settings);
  if (outcome.mode != krv::RunMode::Server) {
    std::fputs(outcome.err_text.c_str(), stderr);
    return outcome.mode == krv::RunMode::Exit ? outcome.exit_status : 2;
  }
  return krv::RunServer(settings, {}, ids);
}
