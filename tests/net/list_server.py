#!/usr/bin/env python3
"""HTTPS list server for the scraping tests.

Serves the files of one directory with a behaviour chosen by the path:
  /files/NAME            200 with the file
  /status/CODE/NAME      that status, with the file as body
  /gzip/NAME             the file gzip-coded (when the client offers gzip)
  /short/NAME            a Content-Length 100 bytes longer than the file, then close
  /redirect/N/NAME       N redirects in a row, then /files/NAME
  /slow/MS/NAME          half the file, a pause of MS milliseconds, the rest
  /endless               a chunked body that never ends (until 120 s pass)
  /bomb/MIB              gzip-coded MIB MiB of zero bytes (about 1 KiB on the wire per MiB)
  /reset/NAME            the connection closed before any answer
Two listeners: one with a certificate the tests trust, one with a
self-signed certificate they do not. Prints "PORTS trusted untrusted" once
both listen, then serves until killed.
"""
import gzip
import http.server
import os
import ssl
import struct
import sys
import threading
import time
import zlib

bombs = {}
bombs_lock = threading.Lock()


def gzip_bomb(mib):
    """A valid gzip member of `mib` MiB of zeros, made without deflating them
    all: after a full flush the compressor starts afresh, so every further
    MiB of zeros compresses to the same bytes."""
    with bombs_lock:
        if mib not in bombs:
            block = bytes(1 << 20)
            co = zlib.compressobj(9, zlib.DEFLATED, -15)
            first = co.compress(block) + co.flush(zlib.Z_FULL_FLUSH)
            again = co.compress(block) + co.flush(zlib.Z_FULL_FLUSH)
            crc = 0
            for _ in range(mib):
                crc = zlib.crc32(block, crc)
            header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
            trailer = struct.pack("<II", crc, (mib << 20) & 0xFFFFFFFF)
            bombs[mib] = b"".join([header, first, again * (mib - 1), co.flush(), trailer])
        return bombs[mib]


def make_handler(root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def body_of(self, name):
            with open(os.path.join(root, os.path.basename(name)), "rb") as f:
                return f.read()

        def answer(self, code, body, headers=()):
            self.send_response(code)
            for key, value in headers:
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            parts = self.path.split("/")[1:]
            kind = parts[0]
            try:
                if kind == "files":
                    self.answer(200, self.body_of(parts[1]))
                elif kind == "status":
                    self.answer(int(parts[1]), self.body_of(parts[2]))
                elif kind == "gzip":
                    body = self.body_of(parts[1])
                    if "gzip" in self.headers.get("Accept-Encoding", ""):
                        self.answer(200, gzip.compress(body), [("Content-Encoding", "gzip")])
                    else:
                        self.answer(200, b"")
                elif kind == "short":
                    body = self.body_of(parts[1])
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body) + 100))
                    self.end_headers()
                    self.wfile.write(body)
                    self.wfile.flush()
                    self.close_connection = True
                elif kind == "redirect":
                    left = int(parts[1])
                    target = "/files/%s" % parts[2] if left <= 1 else "/redirect/%d/%s" % (left - 1, parts[2])
                    self.answer(302, b"", [("Location", target)])
                elif kind == "slow":
                    body = self.body_of(parts[2])
                    half = len(body) // 2
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    time.sleep(int(parts[1]) / 1000.0)
                    self.wfile.write(body[half:])
                elif kind == "endless":
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    chunk = b"".join(b"10.%d.%d.%d:8080\n" % (i >> 16 & 255, i >> 8 & 255, i & 255)
                                     for i in range(4096))
                    framed = b"%x\r\n%s\r\n" % (len(chunk), chunk)
                    end = time.monotonic() + 120
                    while time.monotonic() < end:
                        self.wfile.write(framed)
                    self.close_connection = True
                elif kind == "bomb":
                    self.answer(200, gzip_bomb(int(parts[1])), [("Content-Encoding", "gzip")])
                elif kind == "reset":
                    self.close_connection = True
                    self.connection.close()
                else:
                    self.answer(404, b"")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                self.close_connection = True

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler, context):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context

    def handle_error(self, request, client_address):
        pass  # clients that give up or distrust us are part of the tests

    def get_request(self):
        sock, addr = super().get_request()
        # The handshake runs on the handler's thread, at its first read, so
        # one slow client holds up no other.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


def context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    root, cert, key, other_cert, other_key = sys.argv[1:6]
    handler = make_handler(root)
    servers = [Server(handler, context(cert, key)), Server(handler, context(other_cert, other_key))]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % tuple(s.server_address[1] for s in servers), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
