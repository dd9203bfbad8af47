#include "control/control_protocol.h"

#include <arpa/inet.h>

#include <charconv>

#include "accounts/json.h"

namespace krv {

namespace {

std::string_view NextWord(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(' ');
  return text.substr(start, end - start + 1);
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ParseKickTarget(std::string_view word, ControlRequest& request, std::string& error) {
  if (AllDigits(word)) {
    std::int32_t id = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
    if (ec != std::errc() || end != word.data() + word.size() || id < 1) {
      error = "client id inválido: " + std::string(word);
      return false;
    }
    request.client_id = id;
    return true;
  }
  const std::size_t colon = word.find(':');
  const std::string host(word.substr(0, colon));
  request.address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &request.address.sin_addr) != 1) {
    error = "alvo inválido: " + std::string(word) + " (use um client id ou ENDEREÇO[:PORTA] IPv4)";
    return false;
  }
  request.any_port = colon == std::string_view::npos;
  if (!request.any_port) {
    const std::string_view port_text = word.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (!AllDigits(port_text) || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port < 1 || port > 65535) {
      error = "porta inválida: " + std::string(word);
      return false;
    }
    request.address.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  return true;
}

bool TakeReason(std::string_view rest, ControlRequest& request, std::string& error) {
  const std::string_view reason = Trimmed(rest);
  if (!ValidBanReason(reason)) {
    error = "motivo inválido: até " + std::to_string(kMaxBanReasonBytes) +
            " bytes de UTF-8, sem caracteres de controle";
    return false;
  }
  request.reason = std::string(reason);
  return true;
}

}  // namespace

bool ParseControlLine(std::string_view line, ControlRequest& request, std::string& error) {
  request = ControlRequest{};
  if (line.size() >= kMaxControlLineBytes) {
    error = "linha longa demais (máx. " + std::to_string(kMaxControlLineBytes) + " bytes)";
    return false;
  }
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      error = "caractere de controle no comando";
      return false;
    }
  }
  std::string_view rest = line;
  std::string_view verb = NextWord(rest);
  if (verb == "json") {
    request.json = true;
    verb = NextWord(rest);
  }
  struct Simple {
    std::string_view name;
    ControlVerb verb;
  };
  static constexpr Simple kSimple[] = {{"status", ControlVerb::kStatus},
                                       {"players", ControlVerb::kPlayers},
                                       {"rooms", ControlVerb::kRooms},
                                       {"bans", ControlVerb::kBans},
                                       {"reload", ControlVerb::kReload}};
  for (const Simple& simple : kSimple) {
    if (verb != simple.name) continue;
    if (!Trimmed(rest).empty()) {
      error = std::string(verb) + " não aceita argumentos";
      return false;
    }
    request.verb = simple.verb;
    return true;
  }
  if (verb == "kick") {
    request.verb = ControlVerb::kKick;
    const std::string_view target = NextWord(rest);
    if (target.empty()) {
      error = "uso: kick CLIENT-ID|ENDEREÇO[:PORTA] [MOTIVO]";
      return false;
    }
    return ParseKickTarget(target, request, error) && TakeReason(rest, request, error);
  }
  if (verb == "ban" || verb == "unban") {
    const bool ban = verb == "ban";
    request.verb = ban ? ControlVerb::kBan : ControlVerb::kUnban;
    const std::string_view target = NextWord(rest);
    if (target.empty()) {
      error = ban ? "uso: ban ENDEREÇO[/PREFIXO]|uid:N [DURAÇÃO] [MOTIVO]"
                  : "uso: unban ENDEREÇO[/PREFIXO]|uid:N";
      return false;
    }
    if (!ParseBanTarget(target, request.target, error)) return false;
    if (!ban) {
      if (Trimmed(rest).empty()) return true;
      error = "unban não aceita mais que o alvo";
      return false;
    }
    // A second word that reads as a duration is one; anything else starts
    // the reason.
    std::string_view after = rest;
    const std::string_view maybe_duration = NextWord(after);
    if (!maybe_duration.empty() && ParseBanDuration(maybe_duration, request.duration)) {
      rest = after;
    } else if (!maybe_duration.empty() && AllDigits(maybe_duration.substr(
                                              0, maybe_duration.size() - 1))) {
      error = "duração inválida: " + std::string(maybe_duration) +
              " (use N seguido de s, m, h, d ou w, até 10 anos)";
      return false;
    }
    return TakeReason(rest, request, error);
  }
  error = verb.empty() ? "comando vazio" : "comando desconhecido: " + std::string(verb);
  return false;
}

ControlReply ControlError(bool json, const std::string& message) {
  ControlReply reply;
  reply.ok = false;
  reply.body = json ? "{\"ok\":false,\"error\":\"" + JsonEscape(message) + "\"}\n" : message + "\n";
  return reply;
}

std::string ControlReplyText(const ControlReply& reply) {
  return (reply.ok ? "ok\n" : "erro\n") + (reply.render ? reply.render() : reply.body);
}

}  // namespace krv
