"""A hostile SOCKS5 line for the tunnel's denial-of-service test: it grants UDP ASSOCIATE
(without authentication) and answers the first datagram it relays with <count> datagrams,
each from another name under <suffix>, paced so that few are lost on the way.
Usage: hostile_udp_line.py <address> <port> <count> <suffix>"""
import socket
import sys
import threading
import time

address, port, count, suffix = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
relay.bind((address, 0))


def read(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError
        data += chunk
    return data


def control(conn):
    try:
        greeting = read(conn, 2)
        read(conn, greeting[1])
        conn.sendall(b"\x05\x00")
        head = read(conn, 4)
        kind = head[3]
        read(conn, 4 if kind == 1 else read(conn, 1)[0] if kind == 3 else 16)
        read(conn, 2)
        if head[1] != 3:
            conn.sendall(b"\x05\x07\x00\x01\0\0\0\0\0\0")
            return
        conn.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(address) + relay.getsockname()[1].to_bytes(2, "big"))
        while conn.recv(100):
            pass
    except ConnectionError:
        pass
    conn.close()


def flood():
    _, sender = relay.recvfrom(65535)
    for i in range(count):
        name = ("h%d.%s" % (i, suffix)).encode()
        relay.sendto(b"\0\0\0\x03" + bytes([len(name)]) + name + (7777).to_bytes(2, "big") + b"hi", sender)
        if i % 100 == 99:
            time.sleep(0.002)
    print("sent %d datagrams from names" % count, flush=True)


threading.Thread(target=flood, daemon=True).start()
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((address, port))
server.listen(16)
while True:
    conn, _ = server.accept()
    threading.Thread(target=control, args=(conn,), daemon=True).start()
