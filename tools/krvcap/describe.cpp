#include "krvcap/describe.h"

#include <cstdio>
#include <cstring>

#include "lobby/rpc_reader.h"
#include "protocol/protocol.h"
#include "protocol/system_layouts.h"

namespace krv::cap {

namespace {

std::string Hex16(const std::uint8_t* p) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0f];
  }
  return out;
}

// The bytes are in little-endian order, so the loop starts at the highest one. Six zero bytes
// followed by f0 3f give the bits 0x3ff0000000000000, which is 1.0. Copying the bits with memcpy
// avoids reading an integer through a double pointer.
double LoadF64(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The text brings its own leading space and is empty for no bytes, so callers can append it
// without a test.
std::string Extra(const std::uint8_t* data, std::size_t n) {
  return n == 0 ? "" : " extra=[" + HexBytes(data, n) + "]";
}

constexpr std::size_t kConnectFixedBytes = BodyBytes(sys::kConnectFixed);
constexpr std::size_t kReplyBytes = BodyBytes(sys::kConnectReply);
constexpr std::size_t kPingBytes = BodyBytes(sys::kPing);

// Connect as the server reads it: a length varint of at most 5 bytes, the
// protocol text, then the fixed part (identity, peer number, 8 more bytes).
std::string DescribeConnect(const std::uint8_t* body, std::size_t n) {
  R reader(body, n);
  std::uint32_t text_len = 0;
  if (!reader.varint(text_len)) return "Connect <cut short in the protocol text's length>";
  if (n - reader.pos < text_len) return "Connect <cut short in the protocol text>";
  const std::string text(reinterpret_cast<const char*>(body + reader.pos), text_len);
  reader.pos += text_len;
  std::string out = "Connect protocol=" + Quote(text);
  if (n - reader.pos < kConnectFixedBytes) {
    return out + " <cut short: the server answers \"bad Connect\">";
  }
  const std::uint8_t* fixed = body + reader.pos;
  out += " identity=" + Hex16(fixed + BodyOffset(sys::kConnectFixed, "identity"));
  out += std::string(" peer_num=") +
         std::to_string(LoadI32(fixed + BodyOffset(sys::kConnectFixed, "peer_num")));
  out += " reserved=[" +
         HexBytes(fixed + BodyOffset(sys::kConnectFixed, "reserved"), sys::kConnectFixed[2].size) +
         "]";
  reader.pos += kConnectFixedBytes;
  if (text != "uLinkP2P 1.6") out += " <not \"uLinkP2P 1.6\": the server answers \"bad Connect\">";
  return out + Extra(body + reader.pos, n - reader.pos);
}

std::string DescribeConnectReply(const std::uint8_t* body, std::size_t n) {
  if (n < kReplyBytes) return "ConnectReply <cut short: 64 bytes expected>" + Extra(body, n);
  constexpr std::size_t times_at = BodyOffset(sys::kConnectReply, "times");
  char times[96];
  std::snprintf(times, sizeof times, " times=%.6f,%.6f,%.6f", LoadF64(body + times_at),
                LoadF64(body + times_at + 8), LoadF64(body + times_at + 16));
  return "ConnectReply server_identity=" +
         Hex16(body + BodyOffset(sys::kConnectReply, "server_identity")) +
         std::string(" server_peer_num=") +
         std::to_string(LoadI32(body + BodyOffset(sys::kConnectReply, "server_peer_num"))) +
         " identity=" + Hex16(body + BodyOffset(sys::kConnectReply, "identity")) +
         " peer_num=" + std::to_string(LoadI32(body + BodyOffset(sys::kConnectReply, "peer_num"))) +
         times + Extra(body + kReplyBytes, n - kReplyBytes);
}

std::string DescribeDisconnect(const std::uint8_t* body, std::size_t n) {
  if (n == 0) return "Disconnect";
  R reader(body, n);
  const std::string reason = reader.lstr();
  // After a failed read the position is of no use, so the whole body is shown from its start.
  if (reader.failed) return "Disconnect" + Extra(body, n);
  return "Disconnect reason=" + Quote(reason) + Extra(body + reader.pos, n - reader.pos);
}

std::string DescribePing(const char* name, const std::uint8_t* body, std::size_t n) {
  if (n < kPingBytes) return std::string(name) + " <cut short: 8 bytes expected>" + Extra(body, n);
  return std::string(name) + " echo=[" + HexBytes(body, kPingBytes) + "]" +
         Extra(body + kPingBytes, n - kPingBytes);
}

std::string DescribeSystem(const Msg& msg) {
  // This must come first: an empty message has no id byte, and len - 1 below would wrap around.
  if (msg.len == 0) return "empty (ignored)";
  const std::uint8_t id = msg.data[0];
  const std::uint8_t* body = msg.data + 1;
  const std::size_t n = msg.len - 1;
  switch (id) {
    case kSysConnect:
      return DescribeConnect(body, n);
    case kSysConnectReply:
      return DescribeConnectReply(body, n);
    case kSysEstablished:
      return "ConnectionEstablished" + Extra(body, n);
    case kSysDisconnect:
      return DescribeDisconnect(body, n);
    case kSysPing:
      return DescribePing("Ping", body, n);
    case kSysPong:
      return DescribePing("Pong", body, n);
    default:
      return std::string("id=") + std::to_string(id) + " (not a system message the server knows)" +
             Extra(body, n);
  }
}

std::string DescribeAck(const Msg& msg) {
  // Whole entries are what makes reading i + 1 and i + 2 below stay inside the message. Length 0
  // passes this test and is shown as "none".
  if (msg.len % 3 != 0) {
    return std::string("<") + std::to_string(msg.len) +
           " bytes, not whole 3-byte entries: the server ignores it> raw=[" +
           HexBytes(msg.data, msg.len) + "]";
  }
  std::string out = "entries=";
  if (msg.len == 0) out += "none";
  for (std::uint32_t i = 0; i < msg.len; i += 3) {
    if (i > 0) out += ",";
    // An entry is a channel byte and a 16-bit number with the low byte first: 05 2c 01 prints as
    // ch5:300.
    out += std::string("ch") + std::to_string(msg.data[i]) + ":" +
           std::to_string(msg.data[i + 1] | (msg.data[i + 2] << 8));
  }
  return out;
}

std::string DescribeRpc(const Msg& msg, Direction direction) {
  if (msg.len == 0) return "empty";
  std::string name;
  R reader;
  if (!DecodeRpcName(msg.data, msg.len, name, reader)) {
    return "RPC <malformed name> raw=[" + HexBytes(msg.data, msg.len) + "]";
  }
  std::string out = "RPC " + name;
  // The given direction is tried first, so a name known in both directions gets the layout that
  // fits this datagram.
  const RpcLayout* layout = FindRpcLayout(name, direction);
  if (layout == nullptr) {
    // A name of the other direction still decodes; the lobby ignores it.
    const Direction other =
        direction == Direction::ToServer ? Direction::ToClient : Direction::ToServer;
    layout = FindRpcLayout(name, other);
    if (layout == nullptr) {
      out += " (unknown)";
      // The reader stands after the name here, so only the argument bytes are shown.
      if (reader.pos < reader.size) {
        out += " raw=[" + HexBytes(reader.data + reader.pos, reader.size - reader.pos) + "]";
      }
      return out;
    }
    out += direction == Direction::ToServer ? " (a server RPC; unhandled from a client)"
                                            : " (a client RPC)";
  }
  const std::string args = DescribeArgs(*layout, reader);
  if (!args.empty()) out += " " + args;
  return out;
}

}  // namespace

std::vector<std::string> DescribeDatagram(const std::uint8_t* data, std::size_t n,
                                          Direction direction) {
  std::vector<std::string> lines;
  std::size_t end = 0;  // where the last message ended
  SplitDatagram(data, n, [&](const Msg& msg) {
    // msg.data points into the datagram itself, so the subtraction gives the offset of the
    // message's data. The end recorded from it is what the check after the splitting starts from.
    const std::size_t at = static_cast<std::size_t>(msg.data - data);
    end = at + msg.len;
    char head[96];
    const char* kind = msg.type == kMsgData     ? "data"
                       : msg.type == kMsgAck    ? "ack"
                       : msg.type == kMsgSystem ? "system"
                                                : "type";
    // For other types the number is printed, since there is no name to show.
    if (msg.type == kMsgData || msg.type == kMsgAck || msg.type == kMsgSystem) {
      std::snprintf(head, sizeof head, "  %s ch=%u seq=%u len=%u: ", kind, msg.channel, msg.seq,
                    msg.len);
    } else {
      std::snprintf(head, sizeof head, "  type=%u ch=%u seq=%u len=%u: ", msg.type, msg.channel,
                    msg.seq, msg.len);
    }
    std::string text = head;
    if (msg.type == kMsgData) {
      text += DescribeRpc(msg, direction);
    } else if (msg.type == kMsgAck) {
      text += DescribeAck(msg);
    } else if (msg.type == kMsgSystem) {
      text += DescribeSystem(msg);
    } else {
      text += "(a type the server logs and ignores) raw=[" + HexBytes(msg.data, msg.len) + "]";
    }
    lines.push_back(std::move(text));
  });
  // Where the splitter gave up: past the zero padding after the last message
  // there are bytes that do not form a whole message.
  std::size_t rest = end;
  while (rest < n && data[rest] == 0) ++rest;
  // If only zeros follow the last message, nothing is reported. With a message ending at byte 10
  // of 14 and the rest being 00 00 07 01, the zeros are skipped, rest is 12 and the 2 bytes left
  // are too few for a header.
  if (rest < n) {
    const std::size_t left = n - rest;
    std::string why = left < 3 ? "a header needs 3 bytes" : "the declared length runs past the end";
    lines.push_back("  <stops making sense at byte " + std::to_string(rest) + ": " + why +
                    std::string("; the server ignores the ") + std::to_string(left) +
                    " bytes from there> raw=[" + HexBytes(data + rest, left) + "]");
  }
  return lines;
}

}  // namespace krv::cap
