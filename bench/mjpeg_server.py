#!/usr/bin/python3
"""The MJPEG camera of the camera benchmark: the same pictures to every client.

Usage: mjpeg_server.py PORTFILE DIR RATE

Serves the JPEG files of DIR (in name order, over and over) as one multipart stream
per client at RATE pictures a second, each client paced on its own, on 127.0.0.1 at a
free port, which it writes to PORTFILE once it listens. Runs until it is stopped by a
signal.
"""
import http.server
import os
import signal
import socketserver
import sys
import time


def main():
    portfile, folder, rate = sys.argv[1], sys.argv[2], float(sys.argv[3])
    pictures = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".jpg"):
            with open(os.path.join(folder, name), "rb") as f:
                pictures.append(f.read())
    if not pictures:
        sys.exit("mjpeg_server: no pictures in " + folder)
    parts = [b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(p)
             + p + b"\r\n" for p in pictures]

    class Camera(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=frame")
            self.end_headers()
            start = time.monotonic()
            n = 0
            try:
                while True:
                    self.wfile.write(parts[n % len(parts)])
                    self.wfile.flush()
                    n += 1
                    delay = start + n / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            except (BrokenPipeError, ConnectionResetError):
                pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Camera)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, portfile)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
