"""Probes and small servers for the tunnel's leak test.

  dns <4|6> <udp|tcp> <server> <name> <type> [EDNS size]
      one query; prints "rcode=<n> tc=<0|1> answers=<n> a=<first A or -> size=<bytes>",
      "refused" (an ICMP error or a refused connection) or "silent" (no answer in 2 s)
  dns-many <server> <name:type>...
      DNS over TCP: all the queries in one write on one connection; prints "<n> answered"
      (the answers may come in any order) or "silent"
  udp <host> <port> <text | N bytes>
      one datagram from a connected socket; prints "got <size> <first 20 bytes>", "refused"
      or "silent"; "N bytes" sends N bytes of "u"
  serve <address> <port> <log>
      logs "<sender> <size> <first 40 bytes>" per datagram; answers "big N" with N bytes of
      "b", echoes "echo..." datagrams, stays silent otherwise
  relay-echo <address> <port>
      sends every datagram back to where it came from (a SOCKS5 relay that answers for the
      destination the datagram names)
"""
import random
import socket
import struct
import sys


def dns(family, transport, server, name, qtype, edns=None):
    ident = random.randrange(65536)
    query = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 1 if edns else 0)
    query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", int(qtype), 1)
    if edns:
        query += b"\0" + struct.pack(">HHIH", 41, int(edns), 0, 0)
    af = socket.AF_INET6 if family == "6" else socket.AF_INET
    kind = socket.SOCK_STREAM if transport == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(af, kind)
    s.settimeout(2)
    try:
        s.connect((server, 53))
        if transport == "tcp":
            s.sendall(struct.pack(">H", len(query)) + query)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                chunk = s.recv(65535)
                if not chunk:
                    break
                data += chunk
            answer = data[2:]
        else:
            s.send(query)
            answer = s.recv(65535)
    except socket.timeout:
        return "silent"
    except OSError:
        return "refused"
    if len(answer) < 12:
        return "silent"
    rid, flags, _, count = struct.unpack(">HHHH", answer[:8])
    if rid != ident:
        return "silent"
    first = "-"
    at = answer.find(b"\x00\x01\x00\x01", 12 + len(name) + 6)  # type A, class IN of an answer
    if count and at > 0 and at + 14 <= len(answer):
        first = socket.inet_ntoa(answer[at + 10:at + 14])
    return "rcode=%d tc=%d answers=%d a=%s size=%d" % (flags & 15, (flags >> 9) & 1, count, first, len(answer))


def dns_many(server, *questions):
    queries = {}
    stream = b""
    for question in questions:
        name, qtype = question.split(":")
        ident = random.randrange(65536)
        while ident in queries:
            ident = random.randrange(65536)
        query = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
        query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", int(qtype), 1)
        queries[ident] = query
        stream += struct.pack(">H", len(query)) + query
    s = socket.create_connection((server, 53), timeout=3)
    s.sendall(stream)
    data, answered = b"", set()
    try:
        while len(answered) < len(queries):
            chunk = s.recv(65535)
            if not chunk:
                break
            data += chunk
            while len(data) >= 2 and len(data) >= 2 + struct.unpack(">H", data[:2])[0]:
                length = struct.unpack(">H", data[:2])[0]
                answer, data = data[2:2 + length], data[2 + length:]
                ident, flags = struct.unpack(">HH", answer[:4])
                if ident in queries and flags & 0x8000 and flags & 15 == 0:
                    answered.add(ident)
    except socket.timeout:
        pass
    return "%d answered" % len(answered) if answered else "silent"


def udp(host, port, what):
    data = b"u" * int(what.split()[0]) if what.endswith(" bytes") else what.encode()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.connect((host, int(port)))
    s.send(data)
    try:
        answer = s.recv(65535)
    except ConnectionRefusedError:
        return "refused"
    except socket.timeout:
        return "silent"
    return "got %d %s" % (len(answer), answer[:20].decode(errors="replace"))


def serve(address, port, log):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, int(port)))
    out = open(log, "a", buffering=1)
    while True:
        data, peer = s.recvfrom(65535)
        out.write("%s %d %s\n" % (peer[0], len(data), data[:40].decode(errors="replace")))
        if data.startswith(b"big "):
            s.sendto(b"b" * int(data[4:]), peer)
        elif data.startswith(b"echo"):
            s.sendto(data, peer)


def relay_echo(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, int(port)))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "dns":
        print(dns(*arguments))
    elif command == "dns-many":
        print(dns_many(*arguments))
    elif command == "udp":
        print(udp(*arguments))
    elif command == "serve":
        serve(*arguments)
    elif command == "relay-echo":
        relay_echo(*arguments)
