#include "bans/ban_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace krv {

namespace {

constexpr std::string_view kUidPrefix = "uid:";

bool ParseDecimal(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

void MaskTo(std::array<std::uint8_t, 16>& bytes, int prefix, int width_bits) {
  for (int bit = prefix; bit < width_bits; ++bit) {
    bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
}

bool HostBitsClear(const std::array<std::uint8_t, 16>& bytes, int prefix, int width_bits) {
  std::array<std::uint8_t, 16> masked = bytes;
  MaskTo(masked, prefix, width_bits);
  return masked == bytes;
}

std::uint32_t V4Of(const std::array<std::uint8_t, 16>& bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool IsMappedIPv4(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ParseFixedDigits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// Splits off the next field at a space; `rest` keeps what follows, its
// leading spaces removed.
std::string_view NextField(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
  const std::size_t start = rest.find_first_not_of(' ');
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  return field;
}

bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

bool operator==(const BanTarget& a, const BanTarget& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == BanKind::kUser) return a.uid == b.uid;
  return a.prefix == b.prefix && a.address == b.address;
}

bool ParseBanTarget(std::string_view text, BanTarget& target, std::string& error) {
  target = BanTarget{};
  if (text.substr(0, kUidPrefix.size()) == kUidPrefix) {
    std::int64_t uid = 0;
    if (!ParseDecimal(text.substr(kUidPrefix.size()), uid) || uid <= 0) {
      error = "uid inválido: " + std::string(text) + " (use uid:N com N a partir de 1)";
      return false;
    }
    target.kind = BanKind::kUser;
    target.uid = uid;
    return true;
  }
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  std::int64_t prefix = -1;
  if (slash != std::string_view::npos && !ParseDecimal(text.substr(slash + 1), prefix)) {
    error = "prefixo inválido: " + std::string(text);
    return false;
  }
  int width = 32;
  if (::inet_pton(AF_INET, address.c_str(), target.address.data()) == 1) {
    target.kind = BanKind::kIPv4;
  } else if (address.find(':') != std::string::npos &&
             ::inet_pton(AF_INET6, address.c_str(), target.address.data()) == 1) {
    target.kind = BanKind::kIPv6;
    width = 128;
    if (IsMappedIPv4(target.address) && (prefix < 0 || prefix >= 96)) {
      // An IPv4 client on a dual-stack socket is that IPv4 address.
      std::memmove(target.address.data(), target.address.data() + 12, 4);
      std::fill(target.address.begin() + 4, target.address.end(), std::uint8_t{0});
      target.kind = BanKind::kIPv4;
      width = 32;
      if (prefix >= 0) prefix -= 96;
    }
  } else {
    error = "alvo inválido: " + std::string(text) +
            " (use um endereço IPv4 ou IPv6, um prefixo como 203.0.113.0/24 ou uid:N)";
    return false;
  }
  if (prefix < 0) prefix = width;
  const int minimum = target.kind == BanKind::kIPv4 ? kMinIPv4Prefix : kMinIPv6Prefix;
  if (prefix < minimum || prefix > width) {
    error = "prefixo /" + std::to_string(prefix) + " fora de " + std::to_string(minimum) + "-" +
            std::to_string(width) + ": " + std::string(text);
    return false;
  }
  target.prefix = static_cast<int>(prefix);
  if (!HostBitsClear(target.address, target.prefix, width)) {
    BanTarget network = target;
    MaskTo(network.address, network.prefix, width);
    error = std::string(text) + " tem bits de host além do prefixo; a rede é " +
            BanTargetText(network);
    return false;
  }
  return true;
}

std::string BanTargetText(const BanTarget& target) {
  if (target.kind == BanKind::kUser) return std::string(kUidPrefix) + std::to_string(target.uid);
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = target.kind == BanKind::kIPv4;
  ::inet_ntop(v4 ? AF_INET : AF_INET6, target.address.data(), text, sizeof text);
  std::string out = text;
  if (target.prefix != (v4 ? 32 : 128)) {
    out += '/';
    out += std::to_string(target.prefix);
  }
  return out;
}

bool ParseBanDuration(std::string_view text, std::int64_t& seconds) {
  if (text.size() < 2) return false;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return false;
  }
  std::int64_t count = 0;
  if (!ParseDecimal(text.substr(0, text.size() - 1), count) || count <= 0) return false;
  if (count > kMaxBanSeconds / unit) return false;
  seconds = count * unit;
  return true;
}

bool ValidBanReason(std::string_view reason) {
  if (reason.size() > kMaxBanReasonBytes) return false;
  for (const char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return ValidUtf8(reason);
}

std::string UtcTimeText(std::int64_t unix_seconds) {
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  char text[32] = {};
  if (::gmtime_r(&when, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  return text;
}

bool ParseUtcTime(std::string_view text, std::int64_t& unix_seconds) {
  // 2027-01-03T13:00:00Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ParseFixedDigits(text, 0, 4, year) || !ParseFixedDigits(text, 5, 2, month) ||
      !ParseFixedDigits(text, 8, 2, day) || !ParseFixedDigits(text, 11, 2, hour) ||
      !ParseFixedDigits(text, 14, 2, minute) || !ParseFixedDigits(text, 17, 2, second)) {
    return false;
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  static constexpr unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

bool ParseBanText(std::string_view text, std::int64_t now, std::vector<Ban>& bans,
                  std::string& error) {
  bans.clear();
  std::size_t line_number = 0;
  std::size_t listed = 0;
  const auto fail = [&](const std::string& why) {
    error = "linha " + std::to_string(line_number) + ": " + why;
    bans.clear();
    return false;
  };
  while (!text.empty()) {
    ++line_number;
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.size() > kMaxBanLineBytes) {
      return fail("mais de " + std::to_string(kMaxBanLineBytes) + " bytes");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest = line;
    const std::string_view target_text = NextField(rest);
    const std::string_view created_text = NextField(rest);
    const std::string_view expires_text = NextField(rest);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    Ban ban;
    std::string why;
    if (!ParseBanTarget(target_text, ban.target, why)) return fail(why);
    if (!ParseUtcTime(created_text, ban.created)) return fail("data de criação inválida");
    if (expires_text != "-" && !ParseUtcTime(expires_text, ban.expires)) {
      return fail("data de fim inválida (use - para um ban sem fim)");
    }
    if (!ValidBanReason(rest)) {
      return fail("motivo inválido (até " + std::to_string(kMaxBanReasonBytes) +
                  " bytes de UTF-8, sem caracteres de controle)");
    }
    ban.reason = std::string(rest);
    for (const Ban& earlier : bans) {
      if (earlier.target == ban.target) return fail("alvo repetido: " + BanTargetText(ban.target));
    }
    if (++listed > kMaxBans) return fail("mais de " + std::to_string(kMaxBans) + " bans");
    if (BanExpired(ban, now)) continue;
    bans.push_back(std::move(ban));
  }
  return true;
}

std::string FormatBanText(const std::vector<Ban>& bans) {
  std::string text =
      "# krvserv: bans (krvctl ban/unban; depois de editar, krvctl reload)\n"
      "# ALVO CRIADO ATÉ MOTIVO  (ATÉ - : sem fim)\n";
  for (const Ban& ban : bans) {
    text += BanTargetText(ban.target);
    text += ' ';
    text += UtcTimeText(ban.created);
    text += ' ';
    text += ban.expires == 0 ? std::string("-") : UtcTimeText(ban.expires);
    if (!ban.reason.empty()) {
      text += ' ';
      text += ban.reason;
    }
    text += '\n';
  }
  return text;
}

bool BanCovers(const BanTarget& ban, const BanTarget& address) {
  if (ban.kind != address.kind) return false;
  if (ban.kind == BanKind::kUser) return ban.uid == address.uid;
  const int width = ban.kind == BanKind::kIPv4 ? 32 : 128;
  std::array<std::uint8_t, 16> masked = address.address;
  MaskTo(masked, ban.prefix, width);
  return masked == ban.address && address.prefix >= ban.prefix;
}

BanSet CompileBans(const std::vector<Ban>& bans, std::int64_t now) {
  BanSet set;
  for (const Ban& ban : bans) {
    if (BanExpired(ban, now)) continue;
    if (ban.expires != 0 && (set.next_expiry == 0 || ban.expires < set.next_expiry)) {
      set.next_expiry = ban.expires;
    }
    const BanTarget& target = ban.target;
    if (target.kind == BanKind::kUser) {
      set.uids.push_back(target.uid);
    } else if (target.kind == BanKind::kIPv4) {
      const std::uint32_t first = V4Of(target.address);
      // The host part's bits set; a /32 has none (a shift by 32 would be
      // undefined).
      const std::uint32_t span = target.prefix >= 32 ? 0u : (0xffffffffu >> target.prefix);
      set.ipv4.emplace_back(first, first | span);
    } else {
      std::array<std::uint8_t, 16> last = target.address;
      for (int bit = target.prefix; bit < 128; ++bit) {
        last[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      }
      set.ipv6.emplace_back(target.address, last);
    }
  }
  std::sort(set.uids.begin(), set.uids.end());
  set.uids.erase(std::unique(set.uids.begin(), set.uids.end()), set.uids.end());
  // Overlapping and adjacent ranges merge, so that a lookup finds at most
  // one range that may hold the address.
  const auto merge = [](auto& ranges, auto adjacent) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t out = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (out > 0 && (ranges[i].first <= ranges[out - 1].second ||
                      adjacent(ranges[out - 1].second, ranges[i].first))) {
        ranges[out - 1].second = std::max(ranges[out - 1].second, ranges[i].second);
      } else {
        ranges[out++] = ranges[i];
      }
    }
    ranges.resize(out);
  };
  merge(set.ipv4, [](std::uint32_t last, std::uint32_t first) {
    return last != 0xffffffffu && last + 1 == first;
  });
  merge(set.ipv6, [](const auto&, const auto&) { return false; });
  return set;
}

bool IsIPv4Banned(const BanSet& set, std::uint32_t address) {
  if (set.ipv4.empty()) return false;
  // The last range that starts at or below the address.
  auto it = std::upper_bound(set.ipv4.begin(), set.ipv4.end(), address,
                             [](std::uint32_t value, const auto& range) {
                               return value < range.first;
                             });
  if (it == set.ipv4.begin()) return false;
  --it;
  return address <= it->second;
}

bool IsIPv6Banned(const BanSet& set, const std::array<std::uint8_t, 16>& address) {
  if (set.ipv6.empty()) return false;
  auto it = std::upper_bound(set.ipv6.begin(), set.ipv6.end(), address,
                             [](const std::array<std::uint8_t, 16>& value, const auto& range) {
                               return value < range.first;
                             });
  if (it == set.ipv6.begin()) return false;
  --it;
  return address <= it->second;
}

bool IsUserBanned(const BanSet& set, std::int64_t uid) {
  return !set.uids.empty() && std::binary_search(set.uids.begin(), set.uids.end(), uid);
}

}  // namespace krv
