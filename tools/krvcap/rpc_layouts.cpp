#include "krvcap/rpc_layouts.h"

#include <cstdio>
#include <cstring>

namespace krv::cap {

namespace {

using K = ArgKind;

// Reads `n` raw bytes through the reader's own bounds check.
bool TakeBytes(R& reader, std::size_t n, std::string& out) {
  // Failure is recorded on the reader itself, as with the other reads, and pos stays where it was,
  // so no part of a short filler is printed.
  if (reader.failed || reader.size - reader.pos < n) {
    reader.failed = true;
    return false;
  }
  out = HexBytes(reader.data + reader.pos, n);
  reader.pos += n;
  return true;
}

// Appends one value to `out`, or returns false with `out` untouched, because every case checks the
// read before it appends. DescribeArgs can then write its cut-short note directly after the equals
// sign.
bool DescribeOne(const ArgField& field, R& reader, std::string& out) {
  char text[64];
  switch (field.kind) {
    case K::Byte:
    case K::Bool: {
      const unsigned v = reader.byte();
      if (reader.failed) return false;
      std::snprintf(text, sizeof text, "%u", v);
      out += text;
      return true;
    }
    case K::I32: {
      const std::int32_t v = reader.int32();
      if (reader.failed) return false;
      out += std::to_string(v);
      return true;
    }
    case K::I64: {
      const std::int64_t v = reader.int64();
      if (reader.failed) return false;
      out += std::to_string(v);
      return true;
    }
    case K::F32: {
      // The float's bits are read as an int32 and copied unchanged: 0x3f800000 prints as 1. A
      // numeric cast would give 1065353216 instead.
      const std::uint32_t bits = static_cast<std::uint32_t>(reader.int32());
      if (reader.failed) return false;
      float v = 0;
      std::memcpy(&v, &bits, sizeof v);
      std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
      out += text;
      return true;
    }
    case K::Str: {
      const std::string v = reader.lstr();
      if (reader.failed) return false;
      out += Quote(v);
      return true;
    }
    case K::Pad3:
    case K::Pad4:
    case K::Pad8: {
      std::string hex;
      if (!TakeBytes(reader, PaddingBytes(field.kind), hex)) return false;
      out += "[" + hex + "]";
      return true;
    }
    case K::List: {
      const unsigned count = reader.byte();
      if (reader.failed) return false;
      // Collected apart from `out`, so a list that breaks off shows none of its items: a count of
      // 3 with two values present ends as "<cut short: list missing>". A count of 0 gives "[]".
      std::string items;
      for (unsigned k = 0; k < count; ++k) {
        const std::int32_t v = reader.int32();
        if (reader.failed) return false;
        if (k > 0) items += ",";
        items += std::to_string(v);
      }
      out += "[" + items + "]";
      return true;
    }
  }
  return false;
}

}  // namespace

// Fields after a failed one are not tried, since their start is unknown. With no argument bytes at
// all, PlayerStatus to the server gives "uid=<cut short: int64 missing>".
std::string DescribeArgs(const RpcLayout& layout, R& reader) {
  std::string out;
  for (const ArgField& field : layout.args) {
    if (!out.empty()) out += ' ';
    out += field.name;
    out += '=';
    if (!DescribeOne(field, reader, out)) {
      out += std::string("<cut short: ") + KindName(field.kind) + " missing>";
      return out;
    }
  }
  // Leftover bytes are shown without moving pos. For an RPC with no arguments, such as
  // ClientReady, the extra part is the whole text and gets no space before it.
  if (reader.pos < reader.size) {
    if (!out.empty()) out += ' ';
    out += "extra=[" + HexBytes(reader.data + reader.pos, reader.size - reader.pos) + "]";
  }
  return out;
}

// The limit counts bytes of the input, not characters written: a \xNN escape takes four, so 200
// bytes can fill 800 characters. A text of 201 bytes shows 200 and then "...(201 bytes)".
std::string Quote(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  const std::size_t shown = text.size() < limit ? text.size() : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    // Without the unsigned cast a byte such as 0xff could be negative, and %02x would print more
    // than two digits.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  out += '"';
  if (shown < text.size()) out += std::string("...(") + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string HexBytes(const std::uint8_t* data, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits and a space per byte, one character more than needed: three bytes reserve 9 and use
  // 8.
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0f];
  }
  return out;
}

}  // namespace krv::cap
