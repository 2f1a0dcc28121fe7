#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A loopback RTSP server for the url source's tests: GStreamer's RTSP server
serving a live H.264 test pattern at rtsp://127.0.0.1:PORT/test.

  rtsp_server.py --check      exit 0 when everything it needs is installed,
                              else 2 with the reason on standard output
  rtsp_server.py [--port N]   serve (N = 0: any free port); prints
                              "PORT <n>" once it listens, then runs until
                              SIGTERM or until its standard input closes (the
                              test that started it is gone)
"""
import argparse
import signal
import sys


def load():
    try:
        import gi
        gi.require_version("Gst", "1.0")
        gi.require_version("GstRtspServer", "1.0")
        from gi.repository import GLib, Gst, GstRtspServer
    except (ImportError, ValueError) as error:
        return None, "python3-gi with GStreamer's RTSP server is missing (%s)" % error
    Gst.init(None)
    for element in ("videotestsrc", "x264enc", "rtph264pay"):
        if Gst.ElementFactory.find(element) is None:
            return None, "the GStreamer element %s is missing" % element
    return (GLib, Gst, GstRtspServer), ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    modules, reason = load()
    if modules is None:
        print(reason, flush=True)
        return 2
    if args.check:
        return 0
    GLib, _, GstRtspServer = modules
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=320,height=240,framerate=25/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bframes=0 "
        "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1 )")
    factory.set_shared(True)
    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        print("cannot listen on port %d" % args.port, flush=True)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_ERR | GLib.IO_IN, lambda *unused: loop.quit())
    print("PORT %d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
