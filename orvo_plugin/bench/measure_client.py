"""Client side of the tunnel's measurement.
  setup <host> <port> <count> [socks_host socks_port]
      connect + first byte of an HTTP answer, <count> times one after the other; prints the
      median and quartiles in ms. With a SOCKS5 server it connects through it explicitly.
  many <host> <port> <count> <hold_seconds> [socks_host socks_port]
      opens <count> connections at once, has each echo one byte, prints how many were served
      and how long the burst took until the last echo came back, then holds them all open for
      <hold_seconds>. With a SOCKS5 server it connects through it explicitly."""
import asyncio
import socket
import statistics
import sys
import time


def socks_connect(sock, host, port):
    sock.sendall(b"\x05\x01\x00")
    assert sock.recv(2) == b"\x05\x00"
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        chunk = sock.recv(10 - len(reply))
        assert chunk
        reply += chunk
    assert reply[1] == 0


def setup(host, port, count, socks=None):
    times = []
    request = f"GET /small HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    for _ in range(count):
        start = time.perf_counter()
        if socks:
            s = socket.create_connection((socks[0], socks[1]))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks_connect(s, host, port)
        else:
            s = socket.create_connection((host, port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request)
        first = s.recv(1)
        elapsed = time.perf_counter() - start
        assert first
        s.close()
        times.append(elapsed * 1000)
    q = statistics.quantiles(times, n=4)
    print(f"median {statistics.median(times):.2f} ms (quartiles {q[0]:.2f} / {q[2]:.2f})")


async def socks_connect_async(reader, writer, host, port):
    # Greeting and CONNECT in one write, as a fast client does; the two answers follow.
    writer.write(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
    await writer.drain()
    assert await reader.readexactly(2) == b"\x05\x00"
    reply = await reader.readexactly(10)
    assert reply[1] == 0


async def many(host, port, count, hold, socks=None):
    async def one():
        try:
            if socks:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(*socks), 30)
                await asyncio.wait_for(socks_connect_async(reader, writer, host, port), 30)
            else:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 30)
            writer.write(b"x")
            await writer.drain()
            ok = await asyncio.wait_for(reader.readexactly(1), 30) == b"x"
            return ok, writer
        except (OSError, AssertionError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return False, None
    start = time.perf_counter()
    results = await asyncio.gather(*(one() for _ in range(count)))
    elapsed = time.perf_counter() - start
    print(f"served {sum(1 for ok, _ in results if ok)} of {count} in {elapsed:.2f} s", flush=True)
    await asyncio.sleep(hold)
    for _, writer in results:
        if writer:
            writer.close()


if sys.argv[1] == "setup":
    socks = (sys.argv[5], int(sys.argv[6])) if len(sys.argv) > 6 else None
    setup(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), socks)
else:
    socks = (sys.argv[6], int(sys.argv[7])) if len(sys.argv) > 7 else None
    asyncio.run(many(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), socks))
