// Process entry: parse the command line, then run one account command or the
// server.
#include <csignal>
#include <cstdio>

#include "log/log.h"
#include "main/account_command.h"
#include "main/args.h"
#include "main/check.h"
#include "main/server.h"

int main(int argc, char** argv) {
  // A write past the file-size limit (ulimit -f, LimitFSIZE=) would otherwise
  // end the whole process, lobby included, in the middle of a save. Ignored,
  // the write fails with EFBIG and the save is refused like any failed write.
  std::signal(SIGXFSZ, SIG_IGN);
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
  if (settings.check) return krv::RunCheck(settings);
  return krv::RunServer(settings);
}
