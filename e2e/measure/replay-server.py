#!/usr/bin/env python3
"""Answers every POST with one recorded answer, computing nothing, so the
Solve probe run against it measures what carrying that answer into the page
costs by itself. Serves an empty page for GET. Prints its address.

    replay-server.py ANSWER_FILE
"""
import http.server
import socketserver
import sys

ANSWER = open(sys.argv[1], "rb").read()
PAGE = b"<!doctype html><html><head><meta charset=utf-8></head><body></body></html>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, content_type, body):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer("text/html; charset=utf-8", PAGE)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer("application/json", ANSWER)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(f"replay: http://127.0.0.1:{server.server_address[1]}/#token=replay", flush=True)
server.serve_forever()
