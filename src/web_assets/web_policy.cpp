// The Content-Security-Policy of a page: the fixed same-origin policy, with
// one 'sha256-…' source per non-empty inline script or style block added to
// the matching directive, in document order.
#include <cstdint>
#include <optional>

#include "crypto/crypto.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The first position at or after `start` where `pattern` occurs, ASCII
// letters compared without regard to case.
std::optional<std::size_t> FindAsciiCaseInsensitive(std::string_view text,
                                                    std::string_view pattern,
                                                    std::size_t start) {
  if (start > text.size() || pattern.empty() || text.size() - start < pattern.size()) {
    return std::nullopt;
  }
  for (std::size_t p = start; p + pattern.size() <= text.size(); ++p) {
    std::size_t i = 0;
    while (i < pattern.size() && AsciiLower(text[p + i]) == AsciiLower(pattern[i])) ++i;
    if (i == pattern.size()) return p;
  }
  return std::nullopt;
}

std::string Base64Encode(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = length - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Appends " 'sha256-<base64>'" for every non-empty block of the element.
// The search is deliberately simple: the block starts after the first ">"
// that follows "<name" and ends at the next "</name".
void AppendInlineHashes(std::string_view page, std::string_view element, std::string& directive) {
  std::string open = "<";
  open += element;
  std::string close = "</";
  close += element;
  std::size_t search = 0;
  while (search < page.size()) {
    const auto open_at = FindAsciiCaseInsensitive(page, open, search);
    if (!open_at) return;
    const std::size_t after_open = *open_at + open.size();
    if (after_open == page.size()) return;
    const std::size_t tag_end = page.find('>', after_open);
    if (tag_end == std::string_view::npos) return;
    const std::size_t content = tag_end + 1;
    const auto close_at = FindAsciiCaseInsensitive(page, close, content);
    if (!close_at) return;
    if (*close_at > content) {
      const Sha256Digest digest = Sha256Hash(page.substr(content, *close_at - content));
      directive += " 'sha256-";
      directive += Base64Encode(digest.data(), digest.size());
      directive += "'";
    }
    search = *close_at + close.size();
  }
}

}  // namespace

std::string WebContentSecurityPolicy(std::string_view page) {
  std::string script = "script-src 'self'";
  AppendInlineHashes(page, "script", script);
  std::string style = "style-src 'self'";
  AppendInlineHashes(page, "style", style);
  std::string policy = "default-src 'self'; ";
  policy += script;
  policy += "; ";
  policy += style;
  policy +=
      "; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'";
  return policy;
}

}  // namespace krv
