// Fuzzes the accounts-file reader, through its text entry point and through
// AccountStore::Load on a real file. The two must agree, and a list the
// reader accepts must read back unchanged from the text the server writes
// for it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/accounts_file.h"
#include "fuzz_support.h"

namespace krv {
namespace {

bool SameAccounts(const std::vector<Account>& a, const std::vector<Account>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].nickname != b[i].nickname || a[i].verifier_hash != b[i].verifier_hash ||
        a[i].created_at != b[i].created_at) {
      return false;
    }
  }
  return true;
}

void WriteWhole(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  fuzz::Check(file != nullptr, "cannot create the accounts file");
  fuzz::Check(std::fwrite(text.data(), 1, text.size(), file) == text.size(), "short write");
  fuzz::Check(std::fclose(file) == 0, "close failed");
}

}  // namespace
}  // namespace krv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<Account> accounts;
  std::string error;
  const bool parsed = ParseAccountsText(text, accounts, error);
  fuzz::Check(parsed == error.empty(), "outcome and error text disagree");
  if (parsed) {
    std::vector<Account> again;
    fuzz::Check(ParseAccountsText(FormatAccountsText(accounts), again, error),
                "written accounts not read back");
    fuzz::Check(SameAccounts(accounts, again), "written accounts read back changed");
  }

  const std::string path = fuzz::ScratchDir() + "/accounts.json";
  WriteWhole(path, text);
  AccountStore store(path);
  std::string load_error;
  const bool loaded = store.Load(load_error);
  fuzz::Check(loaded == parsed, "Load and the text reader disagree");
  if (loaded) fuzz::Check(store.Count() == accounts.size(), "Load counted differently");
  ::unlink(path.c_str());
  return 0;
}
