-- Wireshark dissector for the lobby protocol krvserv speaks with the game's
-- client over UDP: messages (type, channel, sequence, length), system
-- messages by name, acknowledgement entries, and RPCs with their names and
-- decoded arguments in both directions (unknown names raw). Every argument
-- is a typed field named after its RPC and itself, as krvcap names it
-- (krv.beginmatch.zone_host, krv.clientlogin.uid, ...), so traffic can be
-- filtered by value; so are the RPC name (krv.rpc.name), the channel, the
-- sequence and the system message id (krv.system.id).
--
--   wireshark -X lua_script:krvserv.lua                  (or copy it into
--   ~/.local/lib/wireshark/plugins/)
--   tshark -X lua_script:krvserv.lua -o krv.udp_port:6112 -r lobby.pcap \
--     -Y 'krv.rpc.name == "BeginMatch"'
--
-- The port is a preference (Protocols > KRV > UDP port, 6112 by default);
-- datagrams sent to it are read as client to server, the others as server
-- to client. Bytes that stop making sense are flagged where they stop, as
-- the server stops reading there.

local krv = Proto("krv", "krvserv lobby protocol")

local default_port = 6112
krv.prefs.udp_port = Pref.uint("UDP port", default_port, "UDP port of the krvserv lobby")

local msg_types = { [1] = "data", [3] = "ack", [7] = "system" }
local sys_names = {
  [1] = "Connect", [2] = "ConnectReply", [3] = "ConnectionEstablished",
  [5] = "Disconnect", [100] = "Ping", [101] = "Pong",
}

local f = {
  message = ProtoField.bytes("krv.message", "Message"),
  type = ProtoField.uint8("krv.type", "Type", base.DEC, msg_types, 0x07),
  channel = ProtoField.uint8("krv.channel", "Channel", base.DEC, nil, 0xf8),
  seq = ProtoField.uint16("krv.seq", "Sequence", base.DEC),
  len = ProtoField.uint32("krv.len", "Length", base.DEC),
  system_id = ProtoField.uint8("krv.system.id", "System message", base.DEC, sys_names),
  ack_channel = ProtoField.uint8("krv.ack.channel", "Acknowledged channel", base.DEC),
  ack_seq = ProtoField.uint16("krv.ack.seq", "Acknowledged sequence", base.DEC),
  rpc_name = ProtoField.string("krv.rpc.name", "RPC"),
  raw = ProtoField.bytes("krv.raw", "Raw bytes"),
  -- the system messages' fields, named as krvcap names them
  connect_protocol = ProtoField.string("krv.connect.protocol", "Connect protocol"),
  connect_identity = ProtoField.bytes("krv.connect.identity", "Connect identity"),
  connect_peer_num = ProtoField.int32("krv.connect.peer_num", "Connect peer_num"),
  connect_reserved = ProtoField.bytes("krv.connect.reserved", "Connect reserved"),
  reply_server_identity = ProtoField.bytes("krv.connectreply.server_identity",
                                           "ConnectReply server_identity"),
  reply_server_peer_num = ProtoField.int32("krv.connectreply.server_peer_num",
                                           "ConnectReply server_peer_num"),
  reply_identity = ProtoField.bytes("krv.connectreply.identity", "ConnectReply identity"),
  reply_peer_num = ProtoField.int32("krv.connectreply.peer_num", "ConnectReply peer_num"),
  reply_times = ProtoField.double("krv.connectreply.times", "ConnectReply times"),
  disconnect_reason = ProtoField.string("krv.disconnect.reason", "Disconnect reason"),
  ping_echo = ProtoField.bytes("krv.ping.echo", "Ping echo"),
  pong_echo = ProtoField.bytes("krv.pong.echo", "Pong echo"),
}

local e_malformed = ProtoExpert.new("krv.malformed", "Does not make sense here",
                                    expert.group.MALFORMED, expert.severity.WARN)
krv.experts = { e_malformed }

-- Argument layouts, with the names krvcap uses (`krvcap --layouts` prints
-- them): the server's own table, written in between the two marker lines
-- below when the dissector is built. Kinds: byte, bool, i32, i64, f32, str,
-- pad3, pad4 and pad8 (zero filler), list (a count byte, then that many
-- int32). Constants the server writes, and values it reads without looking
-- at them, are "reserved". After them, the offsets of the system messages'
-- bodies, made from the server's table of them in the same way.
-- BEGIN RPC LAYOUTS (made from src/protocol/rpc_layouts.h by the build; edit them there)
local to_server = {
  ClientLogin = { {"i64", "uid"}, {"str", "text"}, {"i64", "reserved1"}, {"i32", "reserved2"}, {"i32", "reserved3"} },
  PlayerStatus = { {"i64", "uid"} },
  PlayerStatusByPlatformID = { {"str", "platform_id"}, {"i32", "reserved1"} },
  JPR = { {"i32", "match_type"} },
  ClientJoinQueue = { {"i32", "match_type"} },
  ClientLeaveQueue = {},
  LPR = {},
  ClientRejoin = { {"byte", "accept"} },
  ClientSelectShip = { {"i32", "value"} },
  ClientSelectWeapon = { {"i32", "value"} },
  ClientSelectAvatar = { {"i32", "value"} },
  ClientSelectSkin = { {"i32", "value"} },
  ClientSelectWSkin = { {"i32", "value"} },
  ClientSelectASkin = { {"i32", "value"} },
  ClientSelectOp = { {"i32", "value"}, {"i32", "slot"} },
  ClientSelectBoost = { {"i32", "value"}, {"i32", "slot"} },
  ClientSelectTech = { {"str", "tech"} },
  ClientReady = {},
  FavoriteOptionsChanged = { {"i32", "weapon"}, {"i32", "dragon"} },
  MapPreferencesChanged = { {"str", "preferences"} },
  DebugEndMatch = {},
}
local to_client = {
  VersionCheck = { {"str", "version"} },
  PartySize = { {"i32", "size"} },
  MinSoloLvl = { {"i32", "level"} },
  MaintStatusUpdt = { {"str", "status"} },
  PlayerStatus = { {"i64", "uid"}, {"bool", "flag1"}, {"bool", "flag2"}, {"str", "text1"}, {"str", "text2"} },
  AddToQueue = { {"i32", "match_type"} },
  UpdateQueue = { {"i32", "reserved1"}, {"i32", "reserved2"}, {"i32", "reserved3"}, {"i32", "participants"}, {"i32", "participants_again"}, {"i32", "match_size"}, {"i32", "reserved4"}, {"i32", "position"}, {"f32", "queued_seconds"} },
  ExistingMatch = {},
  EnterRoom = { {"i32", "client_id"}, {"pad3", "padding"}, {"i32", "match_type"}, {"i32", "room_kind"} },
  AddPlayer = { {"i32", "client_id"}, {"str", "name"}, {"bool", "ready"}, {"i32", "ship"}, {"i32", "skin"}, {"i32", "weapon"}, {"i32", "weapon_skin"}, {"i32", "avatar"}, {"i32", "avatar_skin"}, {"list", "ops"}, {"list", "boosts"}, {"i32", "team"}, {"pad8", "padding"}, {"i32", "reserved1"} },
  RemovePlayer = { {"i32", "client_id"} },
  ATPR = { {"i32", "client_id"}, {"bool", "flag"}, {"i32", "ship"}, {"i32", "weapon"}, {"i32", "avatar"}, {"i32", "match_type"} },
  FullRoomTimer = { {"byte", "reserved1"}, {"f32", "seconds"} },
  ImminentTimer = { {"byte", "reserved1"}, {"f32", "seconds"} },
  SelectShip = { {"i32", "client_id"}, {"i32", "value"}, {"pad4", "padding"} },
  SelectWeapon = { {"i32", "client_id"}, {"i32", "value"}, {"pad4", "padding"} },
  SelectAvatar = { {"i32", "client_id"}, {"i32", "value"}, {"pad4", "padding"} },
  SelectSkin = { {"i32", "client_id"}, {"i32", "value"} },
  SelectWSkin = { {"i32", "client_id"}, {"i32", "value"} },
  SelectASkin = { {"i32", "client_id"}, {"i32", "value"} },
  SelectOps = { {"i32", "client_id"}, {"list", "ops"} },
  SelectBoosts = { {"i32", "client_id"}, {"list", "boosts"} },
  Ready = { {"i32", "client_id"}, {"bool", "ready"} },
  ReadyFail = {},
  BeginMatch = { {"str", "zone_name"}, {"str", "zone_host"}, {"i32", "zone_port"}, {"i32", "match_type"} },
  BeginOfflineBotMatch = {},
  LocalPlayer = { {"i32", "client_id"} },
  RejoinFail = {},
  DebugEndMatch = {},
}
local system_bodies = {
  connect = { identity = {0, 16, 1}, peer_num = {16, 4, 1}, reserved = {20, 8, 1}, size = 28 },
  connectreply = { server_identity = {0, 16, 1}, server_peer_num = {16, 4, 1}, identity = {20, 16, 1}, peer_num = {36, 4, 1}, times = {40, 8, 3}, size = 64 },
  ping = { echo = {0, 8, 1}, size = 8 },
}
-- END RPC LAYOUTS

-- One typed field per argument: krv.<rpc in lower case>.<argument>, shared
-- by the two directions where a name travels both ways with the same
-- argument. A list's field holds each of its elements.
local arg_fields = {}
local fields_by_rpc = {}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end

local function make_arg_field(abbr, label, kind)
  if kind == "byte" then return ProtoField.uint8(abbr, label, base.DEC)
  elseif kind == "bool" then return ProtoField.bool(abbr, label)
  elseif kind == "i32" or kind == "list" then return ProtoField.int32(abbr, label, base.DEC)
  elseif kind == "i64" then return ProtoField.int64(abbr, label, base.DEC)
  elseif kind == "f32" then return ProtoField.float(abbr, label)
  elseif kind == "str" then return ProtoField.string(abbr, label)
  else return ProtoField.bytes(abbr, label) end
end

for _, layouts in ipairs({ to_server, to_client }) do
  for name, layout in pairs(layouts) do
    fields_by_rpc[name] = fields_by_rpc[name] or {}
    for _, entry in ipairs(layout) do
      local abbr = "krv." .. name:lower() .. "." .. entry[2]
      local known = arg_fields[abbr]
      if known == nil then
        known = { field = make_arg_field(abbr, name .. " " .. entry[2], entry[1]), kind = entry[1] }
        arg_fields[abbr] = known
        field_list[#field_list + 1] = known.field
      elseif known.kind ~= entry[1] then
        error("krvserv.lua: " .. abbr .. " has two kinds, " .. known.kind .. " and " .. entry[1])
      end
      fields_by_rpc[name][entry[2]] = known.field
    end
  end
end
krv.fields = field_list

-- Printable ASCII as itself, quote and backslash escaped, other bytes \xNN.
local function quote(tvb, offset, n)
  local parts = {}
  local shown = math.min(n, 200)
  for i = 0, shown - 1 do
    local b = tvb(offset + i, 1):uint()
    if b == 34 or b == 92 then
      parts[#parts + 1] = "\\" .. string.char(b)
    elseif b >= 32 and b <= 126 then
      parts[#parts + 1] = string.char(b)
    else
      parts[#parts + 1] = string.format("\\x%02x", b)
    end
  end
  local text = '"' .. table.concat(parts) .. '"'
  if shown < n then text = text .. "...(" .. n .. " bytes)" end
  return text
end

local function hex(tvb, offset, n)
  local parts = {}
  for i = 0, n - 1 do parts[#parts + 1] = string.format("%02x", tvb(offset + i, 1):uint()) end
  return table.concat(parts, " ")
end

-- A varint as names and strings are written: at most 5 bytes. Returns the
-- value and the bytes taken, or nil when it is cut short or too long.
local function strict_varint(tvb, offset, limit)
  local value, scale = 0, 1
  for k = 0, 4 do
    if offset + k >= limit then return nil end
    local b = tvb(offset + k, 1):uint()
    value = value + (b % 128) * scale
    scale = scale * 128
    if b < 128 then return value, k + 1 end
  end
  return nil
end

local pad_bytes = { pad3 = 3, pad4 = 4, pad8 = 8 }

-- One argument at offset (the payload ends at limit): added to the tree
-- under its field; returns its text as krvcap writes it and its size, or
-- nil when it is cut short.
local function add_arg(tree, tvb, offset, limit, kind, field, name)
  local left = limit - offset
  if kind == "byte" or kind == "bool" then
    if left < 1 then return nil end
    tree:add(field, tvb(offset, 1))
    return tostring(tvb(offset, 1):uint()), 1
  elseif kind == "i32" then
    if left < 4 then return nil end
    tree:add_le(field, tvb(offset, 4))
    return tostring(tvb(offset, 4):le_int()), 4
  elseif kind == "i64" then
    if left < 8 then return nil end
    tree:add_le(field, tvb(offset, 8))
    return tostring(tvb(offset, 8):le_int64()), 8
  elseif kind == "f32" then
    if left < 4 then return nil end
    tree:add_le(field, tvb(offset, 4))
    return string.format("%g", tvb(offset, 4):le_float()), 4
  elseif pad_bytes[kind] ~= nil then
    local n = pad_bytes[kind]
    if left < n then return nil end
    tree:add(field, tvb(offset, n))
    return "[" .. hex(tvb, offset, n) .. "]", n
  elseif kind == "str" then
    local n, taken = strict_varint(tvb, offset, limit)
    if n == nil or left - taken < n then return nil end
    local value = n > 0 and tvb(offset + taken, n):raw() or ""
    tree:add(field, tvb(offset, taken + n), value)
    return quote(tvb, offset + taken, n), taken + n
  elseif kind == "list" then
    if left < 1 then return nil end
    local count = tvb(offset, 1):uint()
    if left < 1 + 4 * count then return nil end
    local items = {}
    for k = 0, count - 1 do items[#items + 1] = tostring(tvb(offset + 1 + 4 * k, 4):le_int()) end
    local text = "[" .. table.concat(items, ",") .. "]"
    local list = tree:add(tvb(offset, 1 + 4 * count), name .. ": " .. count .. " values " .. text)
    for k = 0, count - 1 do list:add_le(field, tvb(offset + 1 + 4 * k, 4)) end
    return text, 1 + 4 * count
  end
  return nil
end

local kind_names = { byte = "byte", bool = "bool", i32 = "int32", i64 = "int64", f32 = "float",
                     str = "string", pad3 = "3 bytes", pad4 = "4 bytes", pad8 = "8 bytes",
                     list = "list" }

local function dissect_rpc(tvb, tree, pinfo, offset, len, toward_server)
  local limit = offset + len
  if len == 0 then return "empty" end
  local name_len, taken = strict_varint(tvb, offset + 1, limit)
  if name_len == nil or limit - (offset + 1 + taken) < name_len then
    tree:add_proto_expert_info(e_malformed, "RPC name missing or cut short")
    return "RPC <malformed name>"
  end
  local name_at = offset + 1 + taken
  local name = name_len > 0 and tvb(name_at, name_len):raw() or ""
  tree:add(f.rpc_name, tvb(offset + 1, taken + name_len), name)
  local pos = name_at + name_len
  local own = toward_server and to_server or to_client
  local layout = own[name]
  local text = "RPC " .. name
  if layout == nil then
    layout = (toward_server and to_client or to_server)[name]
    if layout == nil then
      if pos < limit then tree:add(f.raw, tvb(pos, limit - pos)) end
      return text .. " (unknown)"
    end
    text = text .. (toward_server and " (a server RPC; unhandled from a client)"
                                   or " (a client RPC)")
  end
  local fields = fields_by_rpc[name]
  for _, entry in ipairs(layout) do
    local value, size = add_arg(tree, tvb, pos, limit, entry[1], fields[entry[2]], entry[2])
    if value == nil then
      tree:add_proto_expert_info(e_malformed, entry[2] .. " (" .. kind_names[entry[1]] ..
                                              ") cut short")
      return text .. " " .. entry[2] .. "=<cut short: " .. kind_names[entry[1]] .. " missing>"
    end
    text = text .. " " .. entry[2] .. "=" .. value
    pos = pos + size
  end
  if pos < limit then
    tree:add(f.raw, tvb(pos, limit - pos)):append_text(" (left over)")
    text = text .. " extra=[" .. hex(tvb, pos, limit - pos) .. "]"
  end
  return text
end

-- A field of a system message's body at its offset from the table above:
-- {offset, size, count}.
local function body_field(fields, at, name, k)
  local entry = fields[name]
  return at + entry[1] + entry[2] * (k or 0), entry[2]
end

local function dissect_system(tvb, tree, pinfo, offset, len)
  if len == 0 then return "empty (ignored)" end
  local id = tvb(offset, 1):uint()
  tree:add(f.system_id, tvb(offset, 1))
  local body, n = offset + 1, len - 1
  local name = sys_names[id] or ("id=" .. id .. " (not a system message the server knows)")
  if id == 1 then
    local fixed = system_bodies.connect
    local text_len, taken = strict_varint(tvb, body, body + n)
    if text_len == nil or n - taken < text_len + fixed.size then
      tree:add_proto_expert_info(e_malformed, "Connect cut short: the server answers bad Connect")
      return name .. " <cut short>"
    end
    local proto_text = quote(tvb, body + taken, text_len)
    local at = body + taken + text_len
    tree:add(f.connect_protocol, tvb(body, taken + text_len),
             text_len > 0 and tvb(body + taken, text_len):raw() or "")
    tree:add(f.connect_identity, tvb(body_field(fixed, at, "identity")))
    tree:add_le(f.connect_peer_num, tvb(body_field(fixed, at, "peer_num")))
    tree:add(f.connect_reserved, tvb(body_field(fixed, at, "reserved")))
    return name .. " protocol=" .. proto_text .. " peer_num=" ..
           tvb(body_field(fixed, at, "peer_num")):le_int()
  elseif id == 2 then
    local reply = system_bodies.connectreply
    if n < reply.size then
      tree:add_proto_expert_info(e_malformed, "Connect reply shorter than " .. reply.size ..
                                              " bytes")
      return name .. " <cut short: " .. reply.size .. " bytes expected>"
    end
    tree:add(f.reply_server_identity, tvb(body_field(reply, body, "server_identity")))
    tree:add_le(f.reply_server_peer_num, tvb(body_field(reply, body, "server_peer_num")))
    tree:add(f.reply_identity, tvb(body_field(reply, body, "identity")))
    tree:add_le(f.reply_peer_num, tvb(body_field(reply, body, "peer_num")))
    for k = 0, reply.times[3] - 1 do
      tree:add_le(f.reply_times, tvb(body_field(reply, body, "times", k)))
    end
    return name .. " peer_num=" .. tvb(body_field(reply, body, "peer_num")):le_int()
  elseif id == 5 and n > 0 then
    local reason_len, taken = strict_varint(tvb, body, body + n)
    if reason_len ~= nil and n - taken >= reason_len then
      local reason = quote(tvb, body + taken, reason_len)
      tree:add(f.disconnect_reason, tvb(body, taken + reason_len),
               reason_len > 0 and tvb(body + taken, reason_len):raw() or "")
      return name .. " reason=" .. reason
    end
  elseif id == 100 or id == 101 then
    local ping = system_bodies.ping
    if n < ping.size then
      tree:add_proto_expert_info(e_malformed, "ping body shorter than " .. ping.size .. " bytes")
      return name .. " <cut short: " .. ping.size .. " bytes expected>"
    end
    tree:add(id == 100 and f.ping_echo or f.pong_echo, tvb(body_field(ping, body, "echo")))
    return name .. " echo=[" .. hex(tvb, body_field(ping, body, "echo")) .. "]"
  end
  return name
end

local function dissect_ack(tvb, tree, offset, len)
  if len % 3 ~= 0 then
    tree:add_proto_expert_info(e_malformed, "not whole 3-byte entries: the server ignores it")
    return "ack <malformed>"
  end
  local entries = {}
  for i = offset, offset + len - 1, 3 do
    tree:add(f.ack_channel, tvb(i, 1))
    tree:add_le(f.ack_seq, tvb(i + 1, 2))
    entries[#entries + 1] = "ch" .. tvb(i, 1):uint() .. ":" .. tvb(i + 1, 2):le_uint()
  end
  return "ack " .. (#entries > 0 and table.concat(entries, ",") or "none")
end

function krv.dissector(tvb, pinfo, root)
  pinfo.cols.protocol = "KRV"
  local toward_server = pinfo.dst_port == krv.prefs.udp_port
  local top = root:add(krv, tvb(), toward_server and "krvserv, client to server"
                                                  or "krvserv, server to client")
  local n = tvb:len()
  local i = 0
  local summary = {}
  while i < n do
    local header = tvb(i, 1):uint()
    if header == 0 then
      i = i + 1
    else
      if n - i < 3 then
        top:add_proto_expert_info(e_malformed, "a header needs 3 bytes; the server stops here")
        summary[#summary + 1] = "<stops making sense at byte " .. i .. ">"
        break
      end
      -- Length varint: groups past the fifth fold back (shift modulo 32),
      -- and an unterminated one at the end counts as it stands.
      local pos, len, group = i + 3, 0, 0
      while pos < n do
        local b = tvb(pos, 1):uint()
        pos = pos + 1
        len = (len + (b % 128) * 2 ^ ((7 * group) % 32)) % 2 ^ 32
        group = group + 1
        if b < 128 then break end
      end
      if len > n - pos then
        top:add_proto_expert_info(e_malformed,
                                  "declared length runs past the end; the server stops here")
        summary[#summary + 1] = "<stops making sense at byte " .. i .. ">"
        break
      end
      local msg_type = header % 8
      local channel = math.floor(header / 8)
      local seq = tvb(i + 1, 2):le_uint()
      local item = top:add(f.message, tvb(i, pos + len - i))
      item:add(f.type, tvb(i, 1))
      item:add(f.channel, tvb(i, 1))
      item:add_le(f.seq, tvb(i + 1, 2))
      if pos > i + 3 then item:add(f.len, tvb(i + 3, pos - i - 3), len) else item:add(f.len, len) end
      local text
      if msg_type == 1 then
        text = dissect_rpc(tvb, item, pinfo, pos, len, toward_server)
      elseif msg_type == 3 then
        text = dissect_ack(tvb, item, pos, len)
      elseif msg_type == 7 then
        text = dissect_system(tvb, item, pinfo, pos, len)
      else
        text = "(a type the server logs and ignores)"
        if len > 0 then item:add(f.raw, tvb(pos, len)) end
      end
      local kind = msg_types[msg_type] and msg_types[msg_type] .. " ch="
                                        or "type=" .. msg_type .. " ch="
      item:set_text(string.format("%s%d seq=%d len=%d: %s", kind, channel, seq, len, text))
      summary[#summary + 1] = text
      i = pos + len
    end
  end
  pinfo.cols.info = table.concat(summary, "; ")
  return n
end

local registered_port = default_port
DissectorTable.get("udp.port"):add(registered_port, krv)

function krv.prefs_changed()
  if krv.prefs.udp_port ~= registered_port then
    DissectorTable.get("udp.port"):remove(registered_port, krv)
    registered_port = krv.prefs.udp_port
    DissectorTable.get("udp.port"):add(registered_port, krv)
  end
end
