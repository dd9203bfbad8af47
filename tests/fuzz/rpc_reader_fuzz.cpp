// Fuzzes RPC name decoding and the argument reader R: the input's first
// byte is a script of up to eight reads (two bits each, with the second byte
// adding a varint read), the rest is the RPC payload. Beyond memory safety
// it checks what handlers rely on: the position never passes the end, a
// failure is sticky and moves nothing, failed reads return zero or empty.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lobby/rpc_reader.h"

namespace krv {
namespace {

// kind 0-3: byte, int32, int64, lstr; 4: varint.
void OneRead(R& reader, int kind) {
  const R before = reader;
  bool empty = true;  // the read returned zero or an empty string
  switch (kind) {
    case 0: empty = reader.byte() == 0; break;
    case 1: empty = reader.int32() == 0; break;
    case 2: empty = reader.int64() == 0; break;
    case 3: {
      const std::string text = reader.lstr();
      empty = text.empty();
      fuzz::Check(text.size() <= reader.size, "string longer than the payload");
      break;
    }
    default: {
      std::uint32_t value = 0;
      const bool ok = reader.varint(value);
      fuzz::Check(ok != reader.failed, "varint result and flag disagree");
      break;
    }
  }
  fuzz::Check(reader.pos <= reader.size, "position past the end");
  if (before.failed) {
    fuzz::Check(reader.failed && reader.pos == before.pos, "failure is not sticky");
  }
  if (reader.failed && kind <= 3) fuzz::Check(empty, "a failed read returned a value");
  if (!before.failed && reader.failed && kind <= 2) {
    fuzz::Check(reader.pos == before.pos, "a failing fixed-size read moved");
  }
}

}  // namespace
}  // namespace krv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  if (size < 2) return 0;
  const std::uint8_t script = data[0];
  const bool with_varint = (data[1] & 1) != 0;
  const std::uint8_t* payload = data + 2;
  const std::size_t n = size - 2;

  std::string name;
  R reader;
  const bool decoded = DecodeRpcName(payload, n, name, reader);
  fuzz::Check(decoded != reader.failed, "decode result and flag disagree");
  if (!decoded) return 0;
  fuzz::Check(reader.pos <= n && name.size() < n, "name decoding overran the payload");
  fuzz::Check(std::string(reinterpret_cast<const char*>(payload + reader.pos - name.size()),
                          name.size()) == name,
              "name is not the bytes before the arguments");
  for (int i = 0; i < 8; ++i) OneRead(reader, (script >> (2 * (i % 4))) & 3);
  if (with_varint) OneRead(reader, 4);
  return 0;
}
