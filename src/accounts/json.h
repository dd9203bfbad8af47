// The JSON subset the server reads and writes: flat objects whose values are
// all strings (account request bodies and the elements of the accounts
// file), read strictly in one forward pass over a view of the input, and an
// escaper for string contents. Input outside the subset is refused as a
// whole: a false result means the output must be discarded.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace krv {

// Members of one flat object, ordered by byte-wise comparison of the keys.
using JsonStringObject = std::map<std::string, std::string>;

// Reader state over a text it does not own. Whitespace is exactly space,
// tab, line feed and carriage return.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view input) : text(input) {}

  void SkipWhitespace();
  bool AtEnd() const { return pos >= text.size(); }
  // The next unread byte; only meaningful when not AtEnd().
  char Peek() const { return text[pos]; }

  // Reads one string literal (leading whitespace allowed) and decodes its
  // escapes into `out`. \u escapes of surrogates are refused, so nothing
  // above U+FFFF can be escaped; raw bytes of 0x80 and above pass unchanged.
  bool ParseString(std::string& out);

  std::string_view text;
  std::size_t pos = 0;
};

// Reads one flat object of string values at the cursor (leading whitespace
// allowed) and leaves the cursor just after its closing brace. Duplicate
// keys refuse the object.
bool ParseObjectAt(JsonCursor& cursor, JsonStringObject& out);

// The whole text must be one flat object of string values, with optional
// whitespace around it.
bool ParseJsonStringObject(std::string_view text, JsonStringObject& out);

// The contents of a JSON string literal for `text`, without the quotes.
// ParseString reads every byte string written this way back unchanged.
std::string JsonEscape(std::string_view text);

}  // namespace krv
