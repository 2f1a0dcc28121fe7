# SPDX-License-Identifier: Apache-2.0
"""The package without a server: records, the life cycle, threads, errors."""

import ctypes
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import kavrasdk
from kavrasdk import _lib


def record(channel, caption, device):
    r = _lib.CHANNEL_INFO()
    r.uChannel = channel
    base = ctypes.addressof(r)
    ctypes.memmove(base + _lib.CHANNEL_INFO.szCaption.offset, caption, len(caption))
    ctypes.memmove(base + _lib.CHANNEL_INFO.szDevID.offset, device, len(device))
    return r


@pytest.mark.parametrize("channel, caption, device, text, device_text", [
    (257, b"Gate", b"DVR-1", "Gate", "DVR-1"),
    (0xFFFF02, b"", b"", "", ""),
    # 64 bytes without a NUL: the field's end is the text's end
    (1, b"c" * 64, b"d" * 64, "c" * 64, "d" * 64),
    # not UTF-8: replaced in the text, kept in the bytes
    (2, b"\xc3\xfb\xb3\xc6", b"X", "\ufffd\ufffd\ufffd\ufffd", "X"),
])
def test_channel_info_from_record(channel, caption, device, text, device_text):
    info = kavrasdk.ChannelInfo.from_record(record(channel, caption, device))
    assert (info.channel, info.caption, info.device_id) == (channel, text, device_text)
    assert (info.caption_bytes, info.device_id_bytes) == (caption, device)
    assert (info.device_number, info.channel_number) == (channel >> 8, channel & 0xFF)


def test_channel_info_other_encoding():
    info = kavrasdk.ChannelInfo.from_record(record(1, "名称".encode("gbk"), b"X"), encoding="gbk")
    assert info.caption == "名称"


def test_life_cycle_counts_and_closes_the_queue():
    outer = kavrasdk.Sdk()
    with outer:
        fd = outer.fileno()
        assert fd >= 0
        assert outer.dispatch(0) >= 0
        with kavrasdk.Sdk() as inner:
            assert inner.fileno() == fd
        # the inner close undid one KAVRA_Init only
        assert outer.fileno() == fd
    assert not outer.is_open
    with pytest.raises(kavrasdk.KavraError):
        outer.fileno()
    # and it opens again
    with kavrasdk.Sdk() as again:
        assert again.fileno() >= 0


def test_init_thread_only():
    with kavrasdk.Sdk() as sdk:
        errors = []

        def other():
            for call in (lambda: sdk.dispatch(0), lambda: sdk.login("127.0.0.1", 1, "u", "p"), sdk.close):
                try:
                    call()
                except kavrasdk.KavraError as error:
                    errors.append(str(error))

        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
        assert len(errors) == 3, errors
        assert all("thread that opened" in e for e in errors)
        assert sdk.is_open


def test_refusals_are_errors():
    with kavrasdk.Sdk() as sdk:
        for port in (0, 70000):
            with pytest.raises(kavrasdk.KavraError, match="TCP port"):
                sdk.login("127.0.0.1", port, "u", "p")
        with pytest.raises(kavrasdk.KavraError, match="KAVRA_RealPlay"):
            sdk.real_play(12345, 257)
        with pytest.raises(kavrasdk.KavraError, match="open already"):
            sdk.open()
    with pytest.raises(kavrasdk.KavraError, match="not open"):
        sdk.dispatch(0)


def test_message_callback_routes_copies_and_defers_errors():
    seen = []

    def on_message(message):
        seen.append(message)
        if message.code == kavrasdk.MSG_DEVLIST_END:
            raise RuntimeError("from the application")

    with kavrasdk.Sdk(on_message=on_message) as sdk:
        login = kavrasdk.Login(sdk, 7, "test")
        sdk._logins[7] = login
        r = record(513, b"Yard", b"DVR-2")
        # What the library does inside a dispatch: the callback on the init thread.
        sdk._msg_callback(kavrasdk.MSG_LOGIN, 7, 1, 0, None)
        sdk._msg_callback(kavrasdk.MSG_CHANNEL, 7, ctypes.addressof(r), 132, None)
        r.uChannel = 0  # the record is the library's: the message holds a copy
        sdk._msg_callback(kavrasdk.MSG_CHANNEL, 7, 0, 132, None)  # no record: no channel
        sdk._msg_callback(kavrasdk.MSG_DEVLIST_END, 7, 0, 0, None)
        assert [m.name for m in seen] == ["LOGIN", "CHANNEL", "CHANNEL", "DEVLIST_END"]
        assert seen[1].channel.channel == 513 and seen[1].value == 0
        assert seen[2].channel is None
        assert login.accepted and login.listed and [c.caption for c in login.channels] == ["Yard"]
        with pytest.raises(RuntimeError, match="from the application"):
            sdk.dispatch(0)
        assert sdk.dispatch(0) >= 0  # raised once


def test_missing_library_is_a_clear_error():
    env = dict(os.environ, KAVRASDK_LIBRARY="/nonexistent/libKavraSdk.so.1")
    code = "import kavrasdk\ntry:\n    kavrasdk.Sdk().open()\nexcept kavrasdk.KavraError as e:\n    print(e)\n"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert "cannot load /nonexistent/libKavraSdk.so.1" in out and "KAVRASDK_LIBRARY" in out


def test_latest_device_list_replaces_the_last():
    with kavrasdk.Sdk() as sdk:
        login = kavrasdk.Login(sdk, 7, "test")
        sdk._logins[7] = login
        gate, yard, door = record(257, b"Gate", b"D"), record(258, b"Yard", b"D"), record(513, b"Door", b"E")

        def listed(*records):
            for r in records:
                sdk._msg_callback(kavrasdk.MSG_CHANNEL, 7, ctypes.addressof(r), 132, None)
            sdk._msg_callback(kavrasdk.MSG_DEVLIST_END, 7, 0, 0, None)
            return [c.caption for c in login.channels]

        assert listed(gate, yard) == ["Gate", "Yard"]
        # While the next list is read, the last complete one stays.
        sdk._msg_callback(kavrasdk.MSG_CHANNEL, 7, ctypes.addressof(door), 132, None)
        assert [c.caption for c in login.channels] == ["Gate", "Yard"]
        assert listed(gate) == ["Door", "Gate"]   # Yard was dropped at the relay
        assert listed() == []                     # and then every channel


def free_port():
    """A loopback port nothing listens on (bound, then closed)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_wait_listed_without_a_server_fails_at_once():
    with kavrasdk.Sdk() as sdk:
        login = sdk.login("127.0.0.1", free_port(), "demo", "demo")
        start = time.monotonic()
        with pytest.raises(kavrasdk.KavraError, match="cannot connect"):
            login.wait_listed(timeout=10)
        # the first refused attempt, not the time-out
        assert time.monotonic() - start < 2
        # and at once while the connection stays down
        start = time.monotonic()
        with pytest.raises(kavrasdk.KavraError, match="cannot connect"):
            login.wait_listed(timeout=10)
        assert time.monotonic() - start < 0.5
        assert login.connected is False and login.accepted is None


@pytest.mark.parametrize("text, key", [("0x1234abcd", 0x1234ABCD), ("77", 77)])
def test_challenge_key_from_the_environment(monkeypatch, text, key):
    monkeypatch.setenv("KAVRA_CHALLENGE_KEY", text)
    assert kavrasdk.Sdk()._challenge_key == key
    assert kavrasdk.Sdk(challenge_key=5)._challenge_key == 5
    monkeypatch.setenv("KAVRA_CHALLENGE_KEY", "no number")
    with pytest.raises(kavrasdk.KavraError, match="KAVRA_CHALLENGE_KEY"):
        kavrasdk.Sdk()
