-- Wireshark dissector for the lobby protocol krvserv speaks with the game's
-- client over UDP: messages (type, channel, sequence, length), system
-- messages by name, acknowledgement entries, and RPCs with their names and
-- decoded arguments in both directions (unknown names raw).
--
--   wireshark -X lua_script:krvserv.lua                  (or copy it into
--   ~/.local/lib/wireshark/plugins/)
--   tshark -X lua_script:krvserv.lua -o krv.udp_port:6112 -r lobby.pcapng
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
  sys = ProtoField.uint8("krv.sys", "System message", base.DEC, sys_names),
  ack_channel = ProtoField.uint8("krv.ack.channel", "Acknowledged channel", base.DEC),
  ack_seq = ProtoField.uint16("krv.ack.seq", "Acknowledged sequence", base.DEC),
  rpc = ProtoField.string("krv.rpc", "RPC"),
  arg = ProtoField.string("krv.arg", "Argument"),
  field = ProtoField.string("krv.field", "Field"),
  raw = ProtoField.bytes("krv.raw", "Raw bytes"),
}
krv.fields = { f.message, f.type, f.channel, f.seq, f.len, f.sys, f.ack_channel, f.ack_seq,
               f.rpc, f.arg, f.field, f.raw }

local e_malformed = ProtoExpert.new("krv.malformed", "Does not make sense here",
                                    expert.group.MALFORMED, expert.severity.WARN)
krv.experts = { e_malformed }

-- Argument layouts. Kinds: byte, bool, i32, i64, f32, str, z3 and z4 (filler
-- bytes), list (a count byte, then that many int32).
local to_server = {
  ClientLogin = { {"i64", "uid"}, {"str", "ticket"}, {"i64", "i64"}, {"i32", "i32a"},
                  {"i32", "i32b"} },
  PlayerStatus = { {"i64", "uid"} },
  PlayerStatusByPlatformID = { {"str", "platformId"}, {"i32", "i32"} },
  JPR = { {"i32", "matchType"} },
  ClientJoinQueue = { {"i32", "matchType"} },
  ClientLeaveQueue = {}, LPR = {}, ClientReady = {}, DebugEndMatch = {},
  ClientRejoin = { {"byte", "accept"} },
  ClientSelectShip = { {"i32", "value"} }, ClientSelectWeapon = { {"i32", "value"} },
  ClientSelectAvatar = { {"i32", "value"} }, ClientSelectSkin = { {"i32", "value"} },
  ClientSelectWSkin = { {"i32", "value"} }, ClientSelectASkin = { {"i32", "value"} },
  ClientSelectOp = { {"i32", "value"}, {"i32", "slot"} },
  ClientSelectBoost = { {"i32", "value"}, {"i32", "slot"} },
  ClientSelectTech = { {"str", "tech"} },
  FavoriteOptionsChanged = { {"i32", "weapon"}, {"i32", "dragon"} },
  MapPreferencesChanged = { {"str", "preferences"} },
}

local selection = { {"i32", "clientId"}, {"i32", "value"}, {"z4", "pad"} }
local skin = { {"i32", "clientId"}, {"i32", "value"} }
local timer = { {"byte", "flag"}, {"f32", "seconds"} }
local to_client = {
  VersionCheck = { {"str", "version"} },
  PartySize = { {"i32", "size"} },
  MinSoloLvl = { {"i32", "level"} },
  MaintStatusUpdt = { {"str", "status"} },
  PlayerStatus = { {"i64", "uid"}, {"bool", "flag1"}, {"bool", "flag2"}, {"str", "text1"},
                   {"str", "text2"} },
  AddToQueue = { {"i32", "matchType"} },
  UpdateQueue = { {"i32", "one"}, {"i32", "zero1"}, {"i32", "zero2"}, {"i32", "participants"},
                  {"i32", "participants2"}, {"i32", "matchSize"}, {"i32", "one2"},
                  {"i32", "position"}, {"f32", "queuedSeconds"} },
  ExistingMatch = {}, ReadyFail = {}, BeginOfflineBotMatch = {}, RejoinFail = {},
  DebugEndMatch = {},
  EnterRoom = { {"i32", "clientId"}, {"z3", "pad"}, {"i32", "matchType"}, {"i32", "roomKind"} },
  AddPlayer = { {"i32", "clientId"}, {"str", "name"}, {"bool", "ready"}, {"i32", "ship"},
                {"i32", "skin"}, {"i32", "weapon"}, {"i32", "weaponSkin"}, {"i32", "avatar"},
                {"i32", "avatarSkin"}, {"list", "ops"}, {"list", "boosts"}, {"i32", "team"},
                {"z4", "pad1"}, {"z4", "pad2"}, {"i32", "one"} },
  RemovePlayer = { {"i32", "clientId"} },
  ATPR = { {"i32", "clientId"}, {"bool", "flag"}, {"i32", "ship"}, {"i32", "weapon"},
           {"i32", "avatar"}, {"i32", "matchType"} },
  FullRoomTimer = timer, ImminentTimer = timer,
  SelectShip = selection, SelectWeapon = selection, SelectAvatar = selection,
  SelectSkin = skin, SelectWSkin = skin, SelectASkin = skin,
  SelectOps = { {"i32", "clientId"}, {"list", "values"} },
  SelectBoosts = { {"i32", "clientId"}, {"list", "values"} },
  Ready = { {"i32", "clientId"}, {"bool", "ready"} },
  BeginMatch = { {"str", "zone"}, {"str", "host"}, {"i32", "port"}, {"i32", "matchType"} },
  LocalPlayer = { {"i32", "clientId"} },
}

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

-- Adds a text item over n bytes at offset; over none when n is 0, since an
-- empty range at the very end of the data is out of bounds.
local function add_text(tree, field, tvb, offset, n, text)
  if n > 0 then return tree:add(field, tvb(offset, n), text) end
  return tree:add(field, text)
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

-- One argument at offset (payload ends at limit): its text and size, or nil.
local function read_arg(tvb, offset, limit, kind)
  local left = limit - offset
  if kind == "byte" or kind == "bool" then
    if left < 1 then return nil end
    return tostring(tvb(offset, 1):uint()), 1
  elseif kind == "i32" then
    if left < 4 then return nil end
    return tostring(tvb(offset, 4):le_int()), 4
  elseif kind == "i64" then
    if left < 8 then return nil end
    return tostring(tvb(offset, 8):le_int64()), 8
  elseif kind == "f32" then
    if left < 4 then return nil end
    return string.format("%g", tvb(offset, 4):le_float()), 4
  elseif kind == "z3" or kind == "z4" then
    local n = kind == "z3" and 3 or 4
    if left < n then return nil end
    return "[" .. hex(tvb, offset, n) .. "]", n
  elseif kind == "str" then
    local n, taken = strict_varint(tvb, offset, limit)
    if n == nil or left - taken < n then return nil end
    return quote(tvb, offset + taken, n), taken + n
  elseif kind == "list" then
    if left < 1 then return nil end
    local count = tvb(offset, 1):uint()
    if left < 1 + 4 * count then return nil end
    local items = {}
    for k = 0, count - 1 do items[#items + 1] = tostring(tvb(offset + 1 + 4 * k, 4):le_int()) end
    return "[" .. table.concat(items, ",") .. "]", 1 + 4 * count
  end
  return nil
end

local function dissect_rpc(tvb, tree, pinfo, offset, len, toward_server)
  local limit = offset + len
  if len == 0 then return "empty" end
  local name_len, taken = strict_varint(tvb, offset + 1, limit)
  if name_len == nil or limit - (offset + 1 + taken) < name_len then
    tree:add_proto_expert_info(e_malformed, "RPC name missing or cut short")
    return "RPC <malformed name>"
  end
  local name_at = offset + 1 + taken
  local name = name_len > 0 and tvb(name_at, name_len):string() or ""
  add_text(tree, f.rpc, tvb, name_at, name_len, name)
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
    text = text .. (toward_server and " (a server RPC)" or " (a client RPC)")
  end
  for _, field in ipairs(layout) do
    local value, size = read_arg(tvb, pos, limit, field[1])
    if value == nil then
      tree:add_proto_expert_info(e_malformed, field[2] .. " (" .. field[1] .. ") cut short")
      return text .. " " .. field[2] .. "=<cut short>"
    end
    tree:add(f.arg, tvb(pos, size), field[2] .. "=" .. value)
    text = text .. " " .. field[2] .. "=" .. value
    pos = pos + size
  end
  if pos < limit then tree:add(f.raw, tvb(pos, limit - pos)):append_text(" (left over)") end
  return text
end

local function dissect_system(tvb, tree, pinfo, offset, len)
  if len == 0 then return "empty system message" end
  local id = tvb(offset, 1):uint()
  tree:add(f.sys, tvb(offset, 1))
  local body, n = offset + 1, len - 1
  local name = sys_names[id] or ("system id " .. id)
  if id == 1 then
    local text_len, taken = strict_varint(tvb, body, body + n)
    if text_len == nil or n - taken < text_len + 28 then
      tree:add_proto_expert_info(e_malformed, "Connect cut short: the server answers bad Connect")
      return name .. " <cut short>"
    end
    local proto_text = quote(tvb, body + taken, text_len)
    local at = body + taken + text_len
    add_text(tree, f.field, tvb, body + taken, text_len, "protocol=" .. proto_text)
    tree:add(f.field, tvb(at, 16), "identity=" .. tostring(tvb(at, 16):bytes()))
    tree:add(f.field, tvb(at + 16, 4), "peerNum=" .. tvb(at + 16, 4):le_int())
    return name .. " protocol=" .. proto_text .. " peerNum=" .. tvb(at + 16, 4):le_int()
  elseif id == 2 then
    if n < 64 then
      tree:add_proto_expert_info(e_malformed, "Connect reply shorter than 64 bytes")
      return name .. " <cut short>"
    end
    tree:add(f.field, tvb(body, 16), "serverIdentity=" .. tostring(tvb(body, 16):bytes()))
    tree:add(f.field, tvb(body + 16, 4), "serverPeerNum=" .. tvb(body + 16, 4):le_int())
    tree:add(f.field, tvb(body + 20, 16), "identity=" .. tostring(tvb(body + 20, 16):bytes()))
    tree:add(f.field, tvb(body + 36, 4), "peerNum=" .. tvb(body + 36, 4):le_int())
    tree:add(f.field, tvb(body + 40, 8), string.format("time=%.6f", tvb(body + 40, 8):le_float()))
    return name .. " peerNum=" .. tvb(body + 36, 4):le_int()
  elseif id == 5 and n > 0 then
    local reason_len, taken = strict_varint(tvb, body, body + n)
    if reason_len ~= nil and n - taken >= reason_len then
      local reason = quote(tvb, body + taken, reason_len)
      tree:add(f.field, tvb(body, taken + reason_len), "reason=" .. reason)
      return name .. " reason=" .. reason
    end
  elseif id == 100 or id == 101 then
    if n < 8 then
      tree:add_proto_expert_info(e_malformed, "ping body shorter than 8 bytes")
      return name .. " <cut short>"
    end
    tree:add(f.field, tvb(body, 8), "echo=" .. hex(tvb, body, 8))
    return name .. " echo=" .. hex(tvb, body, 8)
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
        text = "type " .. msg_type .. " (ignored)"
        if len > 0 then item:add(f.raw, tvb(pos, len)) end
      end
      item:set_text(string.format("%s ch=%d seq=%d len=%d: %s",
                                  msg_types[msg_type] or ("type " .. msg_type), channel, seq,
                                  len, text))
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
