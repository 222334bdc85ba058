#!/usr/bin/python3
"""Plays a movie in headless Chromium to its end and takes a screenshot.

Usage: chromium_play.py MOVIE SHOT.png [SECONDS]

Chromium is driven over its DevTools pipe (no other package needed): a page with the
movie in a <video> element plays it muted, at four times its speed, and the script
prints what the page saw: "ENDED <width>x<height> <seconds>" when the movie played to
its end, "ERROR <code>" when Chromium could not play it, "TIMEOUT" otherwise. The
screenshot shows the movie's last frame.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

PAGE = """<html><body style='margin:0;background:#888;overflow:hidden'>
<video id=v src='movie.mp4' muted width=640 height=480></video></body></html>"""

PLAY = """new Promise(function (done) {
  var v = document.getElementById('v');
  v.addEventListener('ended', function () {
    done('ENDED ' + v.videoWidth + 'x' + v.videoHeight + ' ' + Math.round(v.duration));
  });
  v.addEventListener('error', function () { done('ERROR ' + (v.error && v.error.code)); });
  v.playbackRate = 4;
  v.play().catch(function (e) { done('ERROR ' + e); });
  setTimeout(function () { done('TIMEOUT'); }, %d);
})"""


class Pipe:
    def __init__(self, proc, to_browser, from_browser):
        self.proc, self.out, self.inp = proc, to_browser, from_browser
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.out, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.inp, 1 << 20)
                if not chunk:
                    raise SystemExit("chromium_play: chromium went away")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise SystemExit("chromium_play: %s: %s" % (method, reply["error"]))
                return reply.get("result", {})


def main():
    movie, shot = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    work = tempfile.mkdtemp()
    try:
        shutil.copy(movie, os.path.join(work, "movie.mp4"))
        with open(os.path.join(work, "page.html"), "w") as f:
            f.write(PAGE)
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()
        args = ["chromium", "--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--autoplay-policy=no-user-gesture-required", "--allow-file-access-from-files",
                "--window-size=640,480", "--remote-debugging-pipe",
                "--user-data-dir=" + os.path.join(work, "profile")]
        if os.getuid() == 0:
            args.append("--no-sandbox")

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        proc = subprocess.Popen(args, preexec_fn=fds, pass_fds=(3, 4),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        try:
            b = Pipe(proc, to_w, from_r)
            target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = b.call("Target.attachToTarget",
                             {"targetId": target, "flatten": True})["sessionId"]
            b.call("Page.enable", session=session)
            b.call("Page.navigate", {"url": "file://" + os.path.join(work, "page.html")},
                   session=session)
            # Navigation answers before the page is loaded: on a busy machine the play
            # script would otherwise run in the blank page before it.
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                ready = b.call("Runtime.evaluate",
                               {"expression": "document.readyState == 'complete' && "
                                              "document.getElementById('v') != null",
                                "returnByValue": True}, session=session)
                if ready.get("result", {}).get("value") is True:
                    break
                time.sleep(0.1)
            result = b.call("Runtime.evaluate", {"expression": PLAY % (seconds * 1000),
                                                 "awaitPromise": True, "returnByValue": True},
                            session=session)
            print(result.get("result", {}).get("value", "ERROR no answer"))
            png = b.call("Page.captureScreenshot", {"format": "png"}, session=session)["data"]
            with open(shot, "wb") as f:
                f.write(base64.b64decode(png))
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
