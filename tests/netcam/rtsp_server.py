#!/usr/bin/python3
"""A test RTSP camera: GStreamer's RTSP server on 127.0.0.1.

Usage: rtsp_server.py PORTFILE [--codec h264|h265|vp8|gst] [--size WxH] [--rate N]
                      [--audio aac|alaw] [--second-size WxH] [--second-codec C]
                      [--pattern ball|snow|...] [--bitrate KBITS]
                      [--auth basic|digest --user U --password P]

Binds a free port (or --port), writes it to PORTFILE once it listens, and serves a
moving ball at /test until it is stopped by a signal, with a sine tone when --audio
is given, and with --second-size a second stream of the camera at /second. The "gst"
codec carries the pictures in GStreamer's own RTP payload, which FFmpeg cannot decode.
The pictures are 8-bit 4:2:0, as cameras send them; --pattern names another of
videotestsrc's ("snow" makes every bit count), --bitrate sets the H.264 and H.265
encoders' bit rate.
"""
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

ENCODERS = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={key} "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={key} "
            "! rtph265pay name=pay0 pt=96 config-interval=1",
    "vp8": "vp8enc deadline=1 keyframe-max-dist={key} ! rtpvp8pay name=pay0 pt=96",
    "gst": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={key} "
           "! rtpgstpay name=pay0 pt=96",
}

AUDIO = {
    "aac": "voaacenc ! rtpmp4gpay name=pay1 pt=97",
    "alaw": "alawenc ! rtppcmapay name=pay1 pt=8",
}


def launch(size, rate, codec, audio, pattern="ball", bitrate=None):
    w, h = size.split("x")
    encoder = ENCODERS[codec].format(key=rate)
    if bitrate and codec in ("h264", "gst", "h265"):
        name = "x265enc" if codec == "h265" else "x264enc"
        encoder = encoder.replace(name, f"{name} bitrate={bitrate}", 1)
    text = (f"( videotestsrc is-live=true pattern={pattern} ! "
            f"video/x-raw,format=I420,width={w},height={h},framerate={rate}/1 ! " + encoder)
    if audio:
        text += (" audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! "
                 "audio/x-raw,rate=16000,channels=1 ! " + AUDIO[audio])
    return text + " )"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("portfile")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--codec", default="h264", choices=sorted(ENCODERS))
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--rate", type=int, default=10)
    ap.add_argument("--auth", choices=["basic", "digest"])
    ap.add_argument("--user", default="cam")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--audio", choices=sorted(AUDIO))
    ap.add_argument("--second-size")
    ap.add_argument("--second-codec", default="h264", choices=sorted(ENCODERS))
    ap.add_argument("--pattern", default="ball")
    ap.add_argument("--bitrate", type=int)
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch(a.size, a.rate, a.codec, a.audio, a.pattern, a.bitrate))
    factory.set_shared(True)

    if a.auth:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        if a.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(a.user, a.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        perms.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
        factory.set_permissions(perms)

    server.get_mount_points().add_factory("/test", factory)
    if a.second_size:
        second = GstRtspServer.RTSPMediaFactory()
        second.set_launch(launch(a.second_size, a.rate, a.second_codec, None, a.pattern,
                                 a.bitrate))
        second.set_shared(True)
        if a.auth:
            second.set_permissions(perms)
        server.get_mount_points().add_factory("/second", second)
    if server.attach(None) == 0:
        sys.exit("rtsp_server: cannot listen")
    port = server.get_bound_port()
    tmp = a.portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, a.portfile)

    loop = GLib.MainLoop()
    for s in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
