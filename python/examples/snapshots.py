#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes a snapshot of every channel of a relay server.

    snapshots.py --host 127.0.0.1 --port 9000 --user demo --password demo --out shots/

Logs in, reads the device list, plays each channel headless (no window) until
a picture is decoded and writes it as OUT/<DVR>-<channel code>.png. Exit
status 0 when every channel gave a picture, 1 otherwise, 2 when the login
failed. The password may come from the environment (KAVRA_PASSWORD) instead
of the command line.
"""

import argparse
import os
import pathlib
import re
import sys

import kavrasdk


def safe_name(text):
    """A file name made of the server's text: nothing but letters, digits, '.', '_' and '-'."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", text)[:64] or "dvr"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", default=os.environ.get("KAVRA_PASSWORD"))
    parser.add_argument("--stream", type=int, default=0, help="0 main stream, 1 sub stream")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("."))
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for each picture")
    args = parser.parse_args()
    if args.password is None:
        parser.error("give --password or set KAVRA_PASSWORD")
    args.out.mkdir(parents=True, exist_ok=True)

    failed = 0
    with kavrasdk.Sdk() as sdk:
        login = sdk.login(args.host, args.port, args.user, args.password)
        try:
            channels = login.wait_listed(timeout=10)
        except kavrasdk.KavraError as error:
            print(f"snapshots: {error}", file=sys.stderr)
            return 2
        for channel in channels:
            path = args.out / f"{safe_name(channel.device_id)}-{channel.channel}.png"
            try:
                sdk.snapshot(login, channel, path, stream=args.stream, timeout=args.timeout)
                print(f"{channel.device_id} {channel.channel} \"{channel.caption}\": {path}")
            except kavrasdk.KavraError as error:
                print(f"{channel.device_id} {channel.channel}: {error}", file=sys.stderr)
                failed += 1
        login.logout()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
