# SPDX-License-Identifier: Apache-2.0
"""The package against a relay server with the example configuration: two
DVRs of the test camera, channels 257, 258 (DEMO-1) and 513, 514 (DEMO-2),
main stream 704x576, sub stream 352x288."""

import asyncio
import os
import struct
import subprocess
import sys
import threading

import pytest

import kavrasdk

EXAMPLE_CHANNELS = {257: "DEMO-1", 258: "DEMO-1", 513: "DEMO-2", 514: "DEMO-2"}


def png_size(path):
    data = open(path, "rb").read(24)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_login_lists_the_channels(relay):
    messages = []
    with kavrasdk.Sdk(on_message=messages.append) as sdk:
        login = sdk.login(*relay, "demo", "demo")
        channels = login.wait_listed(timeout=10)
        assert {c.channel: c.device_id for c in channels} == EXAMPLE_CHANNELS
        assert all(c.caption for c in channels)
        names = [m.name for m in messages]
        assert names[:2] == ["NETSTATE", "LOGIN"] and names[-1] == "DEVLIST_END"
        assert all(m.handle == login.handle for m in messages)
        login.logout()


def test_wrong_password_is_refused(relay):
    with kavrasdk.Sdk() as sdk:
        login = sdk.login(*relay, "demo", "not the password")
        with pytest.raises(kavrasdk.KavraError, match="refused.*challenge key.*KAVRA_CHALLENGE_KEY"):
            login.wait_listed(timeout=10)


def test_another_challenge_key_is_refused_with_the_hint(relay):
    # The key is the process's (it outlives the Sdk): in a process of its own.
    code = ("import sys, kavrasdk\n"
            "with kavrasdk.Sdk() as sdk:\n"
            "    login = sdk.login(sys.argv[1], int(sys.argv[2]), 'demo', 'demo')\n"
            "    try:\n"
            "        login.wait_listed(timeout=10)\n"
            "    except kavrasdk.KavraError as error:\n"
            "        print(error)\n")
    env = dict(os.environ, KAVRA_CHALLENGE_KEY="0x5ec0de")
    out = subprocess.run([sys.executable, "-c", code, relay[0], str(relay[1])], env=env, capture_output=True,
                         text=True, timeout=30, check=True).stdout
    assert "refused" in out and "KAVRA_CHALLENGE_KEY" in out, out


def test_asyncio_loop_dispatches(relay):
    async def main():
        with kavrasdk.Sdk() as sdk:
            login = sdk.login(*relay, "demo", "demo")
            await sdk.until(lambda: login.listed, timeout=10)
            return sorted(c.channel for c in login.channels)

    assert asyncio.run(main()) == sorted(EXAMPLE_CHANNELS)


def test_until_sees_frames_arrive(relay):
    """until() wakes on video frames and on what on_data collects, not only on
    library events (after the device list none come)."""
    sizes = []

    async def main():
        with kavrasdk.Sdk() as sdk:
            login = sdk.login(*relay, "demo", "demo")
            await sdk.until(lambda: login.listed, timeout=10)
            with sdk.real_play(login, 257, 1) as counted:   # no on_data: frames still counted
                await sdk.until(lambda: counted.frames >= 50, timeout=10)
                seen = counted.frames
            with sdk.real_play(login, 258, 1, on_data=lambda t, d: sizes.append(len(d))):
                await sdk.until(lambda: len(sizes) >= 30, timeout=10)
            return seen

    seen = asyncio.run(main())
    assert seen >= 50 and len(sizes) >= 30


@pytest.mark.parametrize("stream, size", [(0, (704, 576)), (1, (352, 288))])
def test_live_view_data_and_snapshot(relay, tmp_path, stream, size):
    frames = []
    threads = set()

    def on_data(frame_type, data):
        frames.append((frame_type, len(data)))
        threads.add(threading.get_ident())

    with kavrasdk.Sdk() as sdk:
        login = sdk.login(*relay, "demo", "demo")
        login.wait_listed(timeout=10)
        with sdk.real_play(login, 513, stream, on_data=on_data) as view:
            view.snapshot(tmp_path / "shot.png", timeout=10)
            sdk.run(until=lambda: view.frames >= 10, timeout=10)
            assert view.frames >= 10 and view.errors == 0
    assert png_size(tmp_path / "shot.png") == size
    assert frames[0][0] == kavrasdk.FRAME_HEAD
    assert all(length > 0 for _, length in frames)
    assert threading.get_ident() not in threads  # transport threads, not ours


def test_failing_data_callback_is_contained(relay, tmp_path):
    def on_data(frame_type, data):
        raise ValueError("application bug")

    with kavrasdk.Sdk() as sdk:
        login = sdk.login(*relay, "demo", "demo")
        login.wait_listed(timeout=10)
        with sdk.real_play(login, 257, 1, on_data=on_data) as view:
            assert sdk.run(until=lambda: view.errors >= 5, timeout=10)
            view.snapshot(tmp_path / "still.png", timeout=10)  # the view goes on
    assert png_size(tmp_path / "still.png") == (352, 288)


def test_tls_login_and_snapshot(tls_relay, tmp_path):
    host, port, ca, _ = tls_relay
    with kavrasdk.Sdk(tls_ca=ca) as sdk:
        login = sdk.login(host, port, "demo", "demo")
        assert {c.channel for c in login.wait_listed(timeout=10)} == set(EXAMPLE_CHANNELS)
        sdk.snapshot(login, 514, tmp_path / "tls.png", stream=1)
    assert png_size(tmp_path / "tls.png") == (352, 288)


def test_tls_relay_from_another_ca_is_refused(tls_relay):
    host, port, _, certs = tls_relay
    messages = []
    with kavrasdk.Sdk(on_message=messages.append, tls_ca=f"{certs}/otherca.pem") as sdk:
        login = sdk.login(host, port, "demo", "demo")
        assert sdk.run(until=lambda: login.connected is False, timeout=10)
        assert login.accepted is None
    with pytest.raises(kavrasdk.KavraError, match="no certificate"):
        kavrasdk.Sdk(tls_ca=f"{certs}/server.key").open()
