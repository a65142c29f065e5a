"""Holds many connections at once for the tunnel's measurement: answers every byte it gets
with the same byte and keeps the connection open until the client closes it."""
import asyncio
import sys


async def serve(reader, writer):
    try:
        while data := await reader.read(4096):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(serve, sys.argv[1], int(sys.argv[2]), backlog=4096)
    async with server:
        await server.serve_forever()

asyncio.run(main())
