// What the test-only servers share: the arguments after the test's own
// leading ones are the server's command line, parsed as krvserv parses it,
// and the server runs with the test's limits and id counters.
#pragma once

#include <cstdio>
#include <vector>

#include "main/args.h"
#include "main/server.h"

namespace krv::test {

inline int RunWithServerOptions(int argc, char** argv, int leading, const PeerTableLimits& limits,
                                const IdCounterStart& ids = {}) {
  std::vector<char*> args = {argv[0]};
  for (int i = 1 + leading; i < argc; ++i) args.push_back(argv[i]);
  Settings settings;
  const ParseOutcome outcome = ParseArgs(static_cast<int>(args.size()), args.data(), settings);
  if (outcome.mode != RunMode::Server) {
    std::fputs(outcome.err_text.c_str(), stderr);
    return outcome.mode == RunMode::Exit ? outcome.exit_status : 2;
  }
  return RunServer(settings, limits, ids);
}

}  // namespace krv::test
