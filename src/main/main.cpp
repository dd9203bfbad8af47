// Process entry: parse the command line, then run one account command or the
// server.
#include <cstdio>

#include "log/log.h"
#include "main/account_command.h"
#include "main/args.h"
#include "main/server.h"

int main(int argc, char** argv) {
  krv::Settings settings;
  const krv::ParseOutcome outcome = krv::ParseArgs(argc, argv, settings);
  switch (outcome.mode) {
    case krv::RunMode::Exit:
      std::fputs(outcome.out_text.c_str(), stdout);
      // A refused command line is a failure the journal files as one.
      if (!outcome.err_text.empty() && krv::StderrIsJournal()) std::fputs("<3>", stderr);
      std::fputs(outcome.err_text.c_str(), stderr);
      return outcome.exit_status;
    case krv::RunMode::Account:
      return krv::RunAccountCommand(outcome.account_mode, outcome.account_nickname,
                                    settings.accounts_file);
    case krv::RunMode::Server:
      break;
  }
  return krv::RunServer(settings);
}
