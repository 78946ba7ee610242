#!/usr/bin/env python3
"""A server on 127.0.0.1 that answers range requests for the files of a folder wrongly, in one way:
  shift     the bytes 4 KiB further on, under the right headers (206, Content-Range, Content-Length)
  truncate  the right headers, then half the body, then the connection is closed
  length    a 206 with the right Content-Range, but a Content-Length (and body) of half the range
  status    500 for every request
  flip      the right headers, with one bit of the file's middle byte flipped where a range holds it
  loop      a redirect (302) of every request to its own address
  long      a 206 with the right Content-Range, but a Content-Length (and body) 4 KiB longer than the range
  trickle   the right headers, then the right body at one byte a second; the moment the client closes
            the connection goes to standard error ("closed by the client at SECONDS", Unix time)
Standard library only. Usage: LyingServer.py FOLDER WAY PORT_FILE [ONLY]; with ONLY, only the files whose
name holds it are answered wrongly, the others rightly. The port it listens on is written to PORT_FILE
once it listens, and every request line (with its Range) goes to standard error."""
import http.server
import os
import re
import select
import socket
import sys
import time

FOLDER, WAY, PORT_FILE = sys.argv[1:4]
ONLY = sys.argv[4] if len(sys.argv) > 4 else ""
SHIFT = 4096


class LyingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("%s range=%s\n" % (self.requestline, self.headers.get("Range")))

    def client_gone(self, seconds):
        """Waits up to `seconds`; true as soon as the client closes the connection."""
        readable, _, _ = select.select([self.connection], [], [], seconds)
        try:
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def do_GET(self):
        path = os.path.join(FOLDER, os.path.basename(self.path))
        way = WAY if ONLY in os.path.basename(path) else "right"
        if way == "status" or not os.path.isfile(path):
            self.send_response(500 if way == "status" else 404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if way == "loop":
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        asked = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        first = int(asked.group(1)) if asked else 0
        last = min(int(asked.group(2)) if asked and asked.group(2) else len(data) - 1, len(data) - 1)
        body = data[first:last + 1]
        if way == "shift":
            body = (data + bytes(SHIFT))[first + SHIFT:last + 1 + SHIFT]
        if way == "flip" and first <= len(data) // 2 <= last:
            body = bytearray(body)
            body[len(data) // 2 - first] ^= 1
            body = bytes(body)
        if way == "long":
            body += bytes(SHIFT)
        length = len(body)
        if way == "length":
            length //= 2
            body = body[:length]
        self.send_response(206 if asked else 200)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if way == "truncate":
            body = body[:len(body) // 2]
            self.close_connection = True
        if way == "trickle":
            for at in range(len(body)):
                self.wfile.write(body[at:at + 1])
                self.wfile.flush()
                if self.client_gone(1.0):
                    sys.stderr.write("closed by the client at %.3f\n" % time.time())
                    return
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LyingHandler)
with open(PORT_FILE + ".new", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".new", PORT_FILE)
server.serve_forever()
