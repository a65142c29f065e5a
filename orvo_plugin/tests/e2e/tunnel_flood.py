"""What any local user can throw at the tunnel, for its denial-of-service test. Prints one
line of figures per run.
  names <resolver> <count> <suffix> <watched address>
      asks for the A record of <count> new names under <suffix>, one after the other, and
      stops early when one of them is given <watched address> (it then points at a host of
      the asker's choosing).
  connects <count> <processes> <first address>
      <processes> processes each open <count> connections, one after the other, to addresses
      counted up from <first address> (port 80), and close them at once.
  udp <host> <port> <count>
      <count> sockets send one datagram each to <host>:<port>."""
import ipaddress
import multiprocessing
import os
import random
import resource
import socket
import struct
import sys
import time


def more_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def names(resolver, count, suffix, watched):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    s.connect((resolver, 53))
    given = refused = silent = 0
    hit = ""
    start = time.monotonic()
    for i in range(count):
        name = "n%d-%08x.%s" % (i, random.getrandbits(32), suffix)
        ident = i & 0xFFFF
        q = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
        q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
        s.send(q)
        try:
            r = s.recv(4096)
        except socket.timeout:
            silent += 1
            continue
        flags, an = struct.unpack(">H", r[2:4])[0], struct.unpack(">H", r[6:8])[0]
        if flags & 15 or an == 0:
            refused += 1
            continue
        given += 1
        if socket.inet_ntoa(r[-4:]) == watched:
            hit = name
            break
    took = time.monotonic() - start
    print("names: %d given, %d refused, %d unanswered in %.2f s; %s" %
          (given, refused, silent, took, ("took %s for %s" % (watched, hit)) if hit else "never got " + watched))


def connect_run(args):
    first, offset, count = args
    opened = refused = other = 0
    for i in range(count):
        address = str(ipaddress.IPv4Address(first + offset + i))
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            s.connect((address, 80))
            opened += 1
        except ConnectionRefusedError:
            refused += 1
        except OSError:
            other += 1
        s.close()
    return opened, refused, other


def connects(count, processes, first):
    base = int(ipaddress.IPv4Address(first))
    start = time.monotonic()
    with multiprocessing.Pool(processes) as pool:
        results = pool.map(connect_run, [(base, p * count, count) for p in range(processes)])
    took = time.monotonic() - start
    opened, refused, other = (sum(r[i] for r in results) for i in range(3))
    print("connects: %d opened, %d refused, %d failed otherwise in %.1f s" % (opened, refused, other, took))


def udp(host, port, count):
    sockets = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(b"flood %d" % i, (host, port))
        sockets.append(s)
    time.sleep(0.5)
    print("udp: %d sockets sent one datagram each" % count)


more_descriptors()
if sys.argv[1] == "names":
    names(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
elif sys.argv[1] == "connects":
    connects(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
elif sys.argv[1] == "udp":
    udp(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
else:
    sys.exit("unknown command " + sys.argv[1])
