#!/usr/bin/env python3
"""Purpose-built proxy peers of the end-to-end world, all in one process.

  socks4-only ADDR:PORT     SOCKS4 CONNECT (no SOCKS5): relays to the target
  silent ADDR:PORT          accepts and never sends a byte
  html-200 ADDR:PORT        a web server: 200 and an HTML page for anything
  forbidden ADDR:PORT       403 for anything
  socks5-refuses ADDR:PORT  answers the SOCKS5 greeting with method FF

Arguments are ROLE=ADDR:PORT. Prints "READY" once every listener is up.
Every connection ends after 60 s at the latest.
"""
import asyncio
import socket
import sys

LIMIT = 60


async def relay(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def socks4_only(reader, writer):
    head = await reader.readexactly(8)
    if head[0] != 4 or head[1] != 1:
        return  # anything else, SOCKS5 included, is not spoken here
    while (await reader.readexactly(1)) != b"\0":
        pass  # the user id
    port = int.from_bytes(head[2:4], "big")
    ip = socket.inet_ntoa(head[4:8])
    try:
        up_reader, up_writer = await asyncio.open_connection(ip, port)
    except OSError:
        writer.write(b"\0\x5b" + head[2:8])
        await writer.drain()
        return
    writer.write(b"\0\x5a" + head[2:8])
    await writer.drain()
    await asyncio.gather(relay(reader, up_writer), relay(up_reader, writer))


async def silent(reader, writer):
    await asyncio.sleep(LIMIT)


async def answer(writer, status, body):
    writer.write(b"HTTP/1.1 %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (status, len(body), body))
    await writer.drain()


async def read_head(reader):
    await reader.readuntil(b"\r\n\r\n")


async def html_200(reader, writer):
    await read_head(reader)
    await answer(writer, b"200 OK", b"<html><body><h1>It works!</h1></body></html>\n")


async def forbidden(reader, writer):
    await read_head(reader)
    await answer(writer, b"403 Forbidden", b"<html>Forbidden</html>\n")


async def socks5_refuses(reader, writer):
    await reader.readexactly(3)
    writer.write(b"\x05\xff")
    await writer.drain()


ROLES = {
    "socks4-only": socks4_only,
    "silent": silent,
    "html-200": html_200,
    "forbidden": forbidden,
    "socks5-refuses": socks5_refuses,
}


def serve(role):
    async def handle(reader, writer):
        try:
            await asyncio.wait_for(ROLES[role](reader, writer), LIMIT)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ConnectionError, OSError):
            pass
        finally:
            writer.close()
    return handle


async def main():
    servers = []
    for arg in sys.argv[1:]:
        role, where = arg.split("=")
        host, port = where.rsplit(":", 1)
        servers.append(await asyncio.start_server(serve(role), host, int(port), backlog=1024))
    print("READY", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main())
