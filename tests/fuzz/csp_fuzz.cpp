// Fuzzes the Content-Security-Policy computed for a page file: any bytes,
// including unterminated and nested tags, give the fixed policy with hash
// sources inserted only into the script and style directives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web_assets/web_assets.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::string policy = krv::WebContentSecurityPolicy(page);
  const std::string_view tail =
      "; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'";
  krv::fuzz::Check(StartsWith(policy, "default-src 'self'; script-src 'self'"),
                   "policy does not start with the fixed directives");
  krv::fuzz::Check(policy.size() >= tail.size() &&
                       std::string_view(policy).substr(policy.size() - tail.size()) == tail,
                   "policy does not end with the fixed directives");
  krv::fuzz::Check(policy.find("; style-src 'self'") != std::string::npos,
                   "style directive missing");
  krv::fuzz::Check(policy.find("unsafe") == std::string::npos, "unsafe source in the policy");
  return 0;
}
