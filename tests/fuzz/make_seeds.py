#!/usr/bin/env python3
"""Writes the hand-made seeds of every fuzz target into corpus/<target>/.

The seeds are small, valid (or nearly valid) inputs that lead the fuzzers
into the deep paths at once: whole lobby sessions from login to the match,
reads of real RPC payloads, accepted JSON objects and accounts files, and
requests to every route. Run it from anywhere; it replaces the named seeds
and leaves corpus/<target>/found/ alone, which holds inputs that longer
fuzzing runs discovered (merged with the target's -merge=1).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def lstr(text):
    data = text.encode() if isinstance(text, str) else text
    return varint(len(data)) + data


def i32(v):
    return struct.pack("<i", v)


def i64(v):
    return struct.pack("<q", v)


def rpc(name, args=b""):
    return b"\x00" + lstr(name) + args


def system(sys_id, body=b""):
    payload = bytes([sys_id]) + body
    return b"\x07\x00\x00" + varint(len(payload)) + payload


def connect(peer_num):
    body = lstr("uLinkP2P 1.6") + bytes(range(16)) + i32(peer_num) + b"\x00" * 8
    return system(1, body)


def login(uid):
    return rpc("ClientLogin", i64(uid) + lstr("ticket") + i64(0) + i32(0) + i32(0))


# ---- datagram target: settings bytes, then (op, length, bytes) records.
def raw(peer, data):
    return bytes([peer, len(data)]) + data


def in_order(peer, payload):
    return bytes([(2 << 2) | peer, len(payload)]) + payload


def ack_all(peer):
    return bytes([(3 << 2) | peer, 0])


UPDATE = bytes([4 << 2, 0])
SERVICE = bytes([5 << 2, 0])


def choices(peer):
    out = b""
    for name in ("ClientSelectShip", "ClientSelectWeapon", "ClientSelectAvatar",
                 "ClientSelectSkin", "ClientSelectWSkin", "ClientSelectASkin"):
        out += in_order(peer, rpc(name, i32(2)))
    out += in_order(peer, rpc("ClientSelectOp", i32(3) + i32(1)))
    out += in_order(peer, rpc("ClientSelectBoost", i32(4) + i32(0)))
    out += in_order(peer, rpc("ClientSelectTech", lstr("t1")))
    return out


def datagram_seeds():
    all_short = 0x0F  # every timer all but immediate
    solo = bytes([0, 0, all_short]) + in_order(0, login(42)) + ack_all(0) + \
        in_order(0, rpc("JPR", i32(1))) + UPDATE + choices(0) + \
        in_order(0, rpc("ClientReady")) + UPDATE + UPDATE + ack_all(0)
    pair = bytes([1, 1, 0x05]) + raw(1, connect(7)) + raw(1, system(3)) + \
        in_order(0, login(42)) + in_order(1, login(43)) + \
        in_order(0, rpc("ClientJoinQueue", i32(2))) + in_order(1, rpc("JPR", i32(2))) + \
        UPDATE + UPDATE + in_order(0, rpc("ClientSelectShip", i32(1))) + \
        in_order(1, rpc("ClientReady")) + in_order(0, rpc("ClientLeaveQueue")) + UPDATE + \
        SERVICE + ack_all(1) + SERVICE
    rejoin = bytes([0, 0, 0x07]) + in_order(0, login(42)) + in_order(0, rpc("JPR", i32(1))) + \
        UPDATE + in_order(0, rpc("ClientReady")) + UPDATE + UPDATE + \
        raw(0, system(5)) + raw(1, connect(1)) + raw(1, system(3)) + in_order(1, login(42)) + \
        in_order(1, rpc("JPR", i32(1))) + in_order(1, rpc("ClientRejoin", b"\x01")) + \
        in_order(1, rpc("ClientRejoin", b"\x00")) + in_order(1, rpc("LPR")) + UPDATE
    misc = bytes([3, 2, 0x10]) + raw(0, system(100, b"12345678")) + raw(2, system(100, b"abcdefgh")) + \
        raw(0, b"\x8b\x00\x00\x03\x11\x01\x00") + raw(0, b"\x8b\x00\x00\x04\x11\x01\x00\x00") + \
        raw(0, b"\x89\x05\x00" + lstr(rpc("PlayerStatus", i64(5)))) + \
        raw(0, b"\x89\x03\x00" + lstr(rpc("PlayerStatusByPlatformID", lstr("p") + i32(1)))) + \
        raw(0, b"\x01\x00\x00" + lstr(rpc("FavoriteOptionsChanged", i32(1) + i32(2)))) + \
        raw(0, b"\x01\x00\x00" + lstr(rpc("MapPreferencesChanged", lstr("m")))) + \
        raw(0, b"\x01\x00\x00" + lstr(rpc("DebugEndMatch"))) + \
        raw(0, b"\x00\x00" + system(3) + b"\x02\x00\x00\x00" + b"\x89\xff\xff\x00") + \
        raw(2, connect(65535)) + raw(2, b"\x07\x00\x00\x02\x01\x80") + SERVICE * 9
    return {"solo_match": solo, "two_players": pair, "drop_and_rejoin": rejoin, "misc": misc}


def rpc_reader_seeds():
    return {
        "login": b"\x9b\x01" + login(42),
        "strings": b"\xff\x01" + rpc("ClientSelectTech", lstr("abc") + b"\x80\x80\x80\x80\x00"),
        "short": b"\x00\x00" + b"\x00\x05AB",
        "empty_name": b"\x55\x00\x00\x00",
    }


def json_seeds():
    return {
        "request": b'{"apelido":"Jogador_1","verifier":"0123456789abcdef0123456789abcdef"}',
        "escapes": b'{ "a\\u00e9" : "\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041" , "b":"\xc3\xa9"}',
        "empty": b" {} ",
        "surrogate": b'{"x":"\\ud83d\\ude00"}',
    }


def accounts_seeds():
    one = b'{"apelido":"ana","verifier_hash":"0123456789abcdef0123456789abcdef",' \
          b'"criado_em":"2024-01-02T03:04:05Z"}'
    two = b'{"apelido":"Beto.2","verifier_hash":"fedcba9876543210fedcba9876543210",' \
          b'"criado_em":"x"}'
    return {
        "two": b"[\n  " + one + b",\n  " + two + b"\n]\n",
        "empty": b"[ ]",
        "duplicate": b"[" + one + b"," + one.replace(b"ana", b"ANA") + b"]",
    }


def http_seeds():
    body = b'{"apelido":"jogador","verifier":"0123456789abcdef0123456789abcdef"}'
    post = b"POST /api/accounts HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n" \
           b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
    return {
        "get_page": b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "head_health": b"HEAD /healthz HTTP/1.0\r\n\r\n",
        "static": b"GET /static/app.js HTTP/1.1\r\nHost: a\r\nX: y\r\n\r\n",
        "post_account": post,
        "wrong_type": post.replace(b"application/json", b"text/plain"),
        "chunked": b"POST /api/accounts HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "short_body": b"POST /api/accounts HTTP/1.1\r\nContent-Length: 40\r\n\r\n{}",
        "get_api": b"GET /api/accounts HTTP/1.1\r\n\r\n",
    }


def csp_seeds():
    return {
        "page": b"<!doctype html><html><head><style>b{}</style><SCRIPT src=x></SCRIPT>"
                b"<script>var a=1;</script></head><body></body></html>",
        "unterminated": b"<script>alert(1)<style",
    }


# ---- pcap target: classic pcap files as the server writes them, and as
# capture tools do in other byte orders and link types.
def pcap_header(link_type, big_endian=False, nanoseconds=False):
    order = ">" if big_endian else "<"
    magic = 0xA1B23C4D if nanoseconds else 0xA1B2C3D4
    return struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 65535, link_type)


def ipv4_udp(src, sport, dst, dport, payload):
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 1, 0, 64, 17, 0,
                         bytes(src), bytes(dst))
    return header + struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload


def pcap_record(frame, big_endian=False):
    order = ">" if big_endian else "<"
    return struct.pack(order + "IIII", 1, 500000, len(frame), len(frame)) + frame


def pcap_seeds():
    client, server = [127, 0, 0, 1], [127, 0, 0, 1]
    to_server = lambda d: pcap_record(ipv4_udp(client, 40000, server, 6112, d))
    to_client = lambda d: pcap_record(ipv4_udp(server, 6112, client, 40000, d))
    session = pcap_header(101) + to_server(connect(5)) + to_client(system(2, bytes(64))) + \
        to_server(system(3)) + to_server(b"\x89\x05\x00" + lstr(login(42))) + \
        to_client(b"\x89\x01\x00" + lstr(rpc("BeginMatch", lstr("Zone-MOBA") +
                                                   lstr("127.0.0.1") + i32(6112) + i32(2)))) + \
        to_client(b"\x89\x02\x00" + lstr(rpc("AddPlayer", i32(1) + lstr("player") + b"\x01" +
                                                   i32(-1) * 6 + b"\x02" + i32(0) + i32(1) +
                                                   b"\x02" + i32(-1) * 2 + i32(0) +
                                                   b"\x00" * 8 + i32(1))))
    ethernet = pcap_header(1, big_endian=True, nanoseconds=True) + pcap_record(
        b"\x11" * 12 + b"\x08\x00" + ipv4_udp(client, 40000, server, 6112, system(100, b"12345678")),
        big_endian=True)
    cooked = pcap_header(113) + pcap_record(b"\x00" * 14 + b"\x08\x00" +
                                            ipv4_udp(client, 40000, server, 6112, system(5)))
    return {"session": session, "ethernet": ethernet, "cooked": cooked,
            "cut": session[:len(session) - 5]}


def control_seeds():
    # The first byte picks the parser: even, a control line; odd, a ban file.
    return {
        "line_ban": b"\x00json ban 203.0.113.0/24 2h flood",
        "line_kick": b"\x00kick 127.0.0.1:5000 motivo",
        "line_unban": b"\x00unban uid:42",
        "file_three": b"\x01# c\n203.0.113.0/24 2027-01-03T13:00:00Z - flood\n"
                      b"uid:4242 2027-01-03T13:00:00Z 2027-01-10T13:00:00Z apelido\n"
                      b"2001:db8::/48 2027-01-03T13:00:00Z -\n",
    }


def main():
    targets = {
        "datagram": datagram_seeds(),
        "rpc_reader": rpc_reader_seeds(),
        "json": json_seeds(),
        "accounts_file": accounts_seeds(),
        "http_request": http_seeds(),
        "csp": csp_seeds(),
        "pcap": pcap_seeds(),
        "control": control_seeds(),
    }
    for target, seeds in targets.items():
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for old in os.listdir(directory):
            if os.path.isfile(os.path.join(directory, old)):
                os.remove(os.path.join(directory, old))
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
