#include "main/account_command.h"

#include <cstdio>

namespace krv {

int RunAccountCommand(const std::string& mode, const std::string& nickname,
                      const std::string& accounts_file) {
  (void)nickname;
  (void)accounts_file;
  std::fprintf(stderr, "%s: não disponível\n", mode.c_str());
  return 1;
}

}  // namespace krv
