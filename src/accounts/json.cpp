/*
 * Reads and writes the JSON by moving one shared position: each reader consumes bytes from the
 * cursor it is given, so a caller can step through several objects in one text. ParseObjectAt uses
 * ParseString for keys and values alike, and ParseJsonStringObject adds the check that nothing
 * follows. A refusal rewinds nothing, so cursor and output stay half advanced. JsonEscape goes the
 * other way and needs no cursor.
 */
#include "accounts/json.h"

namespace krv {

namespace {

bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Yields -1 for a non-digit, because 0 is a valid digit value.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough because the caller passes at most four hex digits, 0xFFFF. For 0xE9 the
// middle branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, unsigned value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

}  // namespace

void JsonCursor::SkipWhitespace() {
  while (!AtEnd() && IsJsonWhitespace(Peek())) ++pos;
}

bool JsonCursor::ParseString(std::string& out) {
  SkipWhitespace();
  if (AtEnd() || Peek() != '"') return false;
  ++pos;
  out.clear();
  while (true) {
    if (AtEnd()) return false;
    const char c = text[pos++];
    if (c == '"') return true;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (AtEnd()) return false;
    const char letter = text[pos++];
    switch (letter) {
      case '"': out.push_back('"'); break;
      case '/': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
          if (AtEnd()) return false;
          const int digit = HexDigitValue(text[pos++]);
          if (digit < 0) return false;
          value = value << 4 | static_cast<unsigned>(digit);
        }
        // A surrogate half has no valid UTF-8 form, so even a well-formed pair is refused at its
        // first half.
        if (value >= 0xD800 && value <= 0xDFFF) return false;
        AppendUtf8(out, value);
        break;
      }
      default: return false;
    }
  }
}

bool ParseObjectAt(JsonCursor& cursor, JsonStringObject& out) {
  cursor.SkipWhitespace();
  if (cursor.AtEnd() || cursor.Peek() != '{') return false;
  ++cursor.pos;
  out.clear();
  cursor.SkipWhitespace();
  if (!cursor.AtEnd() && cursor.Peek() == '}') {
    ++cursor.pos;
    return true;
  }
  while (true) {
    std::string key;
    std::string value;
    if (!cursor.ParseString(key)) return false;
    cursor.SkipWhitespace();
    if (cursor.AtEnd() || cursor.Peek() != ':') return false;
    ++cursor.pos;
    if (!cursor.ParseString(value)) return false;
    if (!out.emplace(std::move(key), std::move(value)).second) return false;
    cursor.SkipWhitespace();
    if (cursor.AtEnd()) return false;
    const char next = cursor.text[cursor.pos++];
    if (next == '}') return true;
    // After a comma the loop demands another key, so a trailing comma before the brace is refused.
    if (next != ',') return false;
  }
}

bool ParseJsonStringObject(std::string_view text, JsonStringObject& out) {
  JsonCursor cursor(text);
  if (!ParseObjectAt(cursor, out)) return false;
  cursor.SkipWhitespace();
  return cursor.AtEnd();
}

std::string JsonEscape(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace krv
