// Fuzzes the JSON subset reader. An object it accepts must survive being
// written back with JsonEscape and read again unchanged, and every input
// taken as a plain byte string must come back unchanged from
// JsonEscape followed by ParseString.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  JsonStringObject object;
  if (ParseJsonStringObject(text, object)) {
    std::string written = "{";
    for (const auto& [key, value] : object) {
      if (written.size() > 1) written += ",";
      written += "\"" + JsonEscape(key) + "\":\"" + JsonEscape(value) + "\"";
    }
    written += "}";
    JsonStringObject again;
    fuzz::Check(ParseJsonStringObject(written, again), "written object not read back");
    fuzz::Check(again == object, "written object read back changed");
  }

  const std::string literal = "\"" + JsonEscape(text) + "\"";
  JsonCursor cursor(literal);
  std::string decoded;
  fuzz::Check(cursor.ParseString(decoded), "escaped text not read back");
  fuzz::Check(decoded == text && cursor.AtEnd(), "escaped text read back changed");
  return 0;
}
