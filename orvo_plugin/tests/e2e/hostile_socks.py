"""A SOCKS5 server that lies about its UDP relay, for the tunnel's end-to-end test: it takes
any user name and password, refuses CONNECT, and grants UDP ASSOCIATE with the relay address
and port read from a file at each request ("<address> <port>"). It relays nothing itself; the
association lasts while its control connection stays open."""
import socket
import sys
import threading

address, port, relay_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def read_exact(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def serve(connection):
    try:
        _, count = read_exact(connection, 2)
        methods = read_exact(connection, count)
        if 2 in methods:
            connection.sendall(b"\x05\x02")
            _, user_length = read_exact(connection, 2)
            read_exact(connection, user_length)
            (password_length,) = read_exact(connection, 1)
            read_exact(connection, password_length)
            connection.sendall(b"\x01\x00")
        else:
            connection.sendall(b"\x05\x00")
        _, command, _, kind = read_exact(connection, 4)
        read_exact(connection, {1: 4, 4: 16}.get(kind, 0) or read_exact(connection, 1)[0])
        read_exact(connection, 2)
        if command != 3:
            connection.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        with open(relay_file) as f:
            relay, relay_port = f.read().split()
        connection.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(relay) + int(relay_port).to_bytes(2, "big"))
        while connection.recv(512):
            pass
    except (ConnectionError, OSError, ValueError):
        pass
    finally:
        connection.close()


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((address, port))
server.listen(64)
while True:
    client, _ = server.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
