/*
 * Provides random bytes and tokens, SHA-256 digests, lower-case hex and a comparison whose time
 * does not depend on where the contents differ. A token is a RandomBytes fill passed through
 * HexLower. Sha256Hash feeds whole blocks and then a padded tail through TransformSha256, which
 * carries the result from block to block in a state array. Nothing is kept between calls: all
 * working data lives in locals or the caller's buffers.
 */
#include "crypto/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <random>

#include "crypto/random_bytes.h"

namespace krv {

namespace {

constexpr std::uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// Needs n from 1 to 31, since a shift by 32 is undefined; the callers use 2 to 25.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one block into `state` in place. `block` must have 64 readable bytes, and blocks must come
// in message order because each result is the next one's start.
void TransformSha256(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the host's byte order: 61 62 63 80 becomes 0x61626380.
    // The casts come before the shifts so that a high first byte cannot overflow a signed int.
    w[i] = (static_cast<std::uint32_t>(block[4 * i]) << 24) |
           (static_cast<std::uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<std::uint32_t>(block[4 * i + 2]) << 8) |
           static_cast<std::uint32_t>(block[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + k[i] + w[i];
    const std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    // The variables move down one place starting from h, so each is copied before it is
    // overwritten; t1 and t2 are computed first because they need the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds' result is added to the incoming state, not stored over it, which chains this block
  // to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

// On failure `out` may be partly filled and must not be used. A count of zero succeeds without
// asking any source.
bool RandomBytes(std::uint8_t* out, std::size_t count, const std::string& fallback_device,
                 std::string& error) {
  std::size_t filled = 0;
  while (filled < count) {
    // The kernel may return fewer bytes than asked, so each call continues at `filled`; an
    // interrupted call is simply repeated.
    const ssize_t got = ::getrandom(out + filled, count - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == count) return true;
  // The kernel gave up: the bytes still missing come from the standard
  // library's device, opened for this fill only.
  try {
    std::random_device device(fallback_device);
    // Continues from `filled`, keeping the bytes the kernel did deliver, and takes the low eight
    // bits of each draw. A device that cannot be opened or read throws, which becomes the error
    // text.
    for (; filled < count; ++filled) out[filled] = static_cast<std::uint8_t>(device() & 0xff);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

Sha256Digest Sha256Hash(std::string_view data) {
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // Rounds down to whole blocks: 130 bytes give 128 here and leave 2 for the tail.
  const std::size_t full = data.size() / 64 * 64;
  for (std::size_t offset = 0; offset < full; offset += 64) TransformSha256(state, bytes + offset);

  std::uint8_t tail[128] = {};
  const std::size_t rest = data.size() - full;
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (rest > 0) std::memcpy(tail, bytes + full, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the eight length bytes must fit after the rest: 55 + 1 + 8 = 64 fills one
  // block exactly, while 56 needs a second.
  const std::size_t tail_len = rest <= 55 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) {
    // Stores the length in bits, big-endian, in the last eight bytes: a 3-byte message has 24
    // bits, so the final byte is 0x18 and the seven before it are zero.
    tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  TransformSha256(state, tail);
  if (tail_len == 128) TransformSha256(state, tail + 64);

  Sha256Digest digest{};
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
  }
  return digest;
}

// A token is 32 hex characters from 16 random bytes; on failure `token` keeps its old value.
bool GenerateToken(std::string& token, std::string& error) {
  std::uint8_t raw[16] = {};
  if (!RandomBytes(raw, sizeof raw, kFallbackRandomDevice, error)) return false;
  token = HexLower(raw, sizeof raw);
  return true;
}

std::string HexLower(const std::uint8_t* data, std::size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  // Every byte takes two characters, so leading zeros stay: 0x0f gives "0f".
  std::string out(2 * len, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string HexLower(const Sha256Digest& digest) { return HexLower(digest.data(), digest.size()); }

// `byte_count` counts decoded bytes, so 32 demands 64 characters. Upper case is refused, leaving
// one spelling for each value.
bool IsLowerHex(std::string_view text, std::size_t byte_count) {
  if (text.size() != 2 * byte_count) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered without leaving the loop, so the number of steps depends on the
    // length alone; differing lengths return before it.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace krv
