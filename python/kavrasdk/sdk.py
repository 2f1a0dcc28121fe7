# SPDX-License-Identifier: Apache-2.0
"""KavraSdk in Python terms: the library's life cycle as a context manager, its
event descriptor for selectors and asyncio, callbacks as Python callables,
channel records as objects.

Threads: the thread that enters Sdk (KAVRA_Init) is the init thread. Messages,
logins, logouts and the dispatch happen on it; live view (real_play, stop,
volume, snapshot) may be used from any thread. A live view's on_data callable
runs on one of the library's transport threads.
"""

import asyncio
import ctypes
import logging
import os
import selectors
import threading
import time
from dataclasses import dataclass
from typing import Callable, List, Optional

from . import _lib
from .errors import KavraError

log = logging.getLogger("kavrasdk")

# How long Sdk.run and Sdk.until wait at most before they look at their
# predicate and their deadline again (seconds): a predicate on something
# neither a library event nor a video frame changes (the clock, another
# thread's work) is seen within this time.
POLL_INTERVAL_S = 0.1

# The environment variable that sets the challenge key when Sdk is given none
# (as for kavra-view): a number, decimal or 0x hexadecimal.
CHALLENGE_KEY_ENV = "KAVRA_CHALLENGE_KEY"

# Callbacks handed to the library while another Sdk of the process may still
# be open: the library may call them until its last KAVRA_Cleanup, so they are
# kept for the life of the process (a few objects per Sdk).
_kept_for_process = []

_MESSAGE_NAMES = {
    _lib.MSG_NETSTATE: "NETSTATE",
    _lib.MSG_LOGIN: "LOGIN",
    _lib.MSG_OPEN: "OPEN",
    _lib.MSG_CHANNEL: "CHANNEL",
    _lib.MSG_DEVLIST_END: "DEVLIST_END",
}


@dataclass(frozen=True)
class ChannelInfo:
    """One channel of a device list (KAVRA_CHANNEL_INFO)."""

    channel: int            # the channel code: device number << 8 | channel number
    caption: str            # the caption, decoded with the Sdk's encoding
    device_id: str          # the DVR's identifier, decoded the same way
    caption_bytes: bytes    # the caption as the server sent it
    device_id_bytes: bytes

    @property
    def device_number(self) -> int:
        return self.channel >> 8

    @property
    def channel_number(self) -> int:
        return self.channel & 0xFF

    @classmethod
    def from_record(cls, record: _lib.CHANNEL_INFO, encoding: str = "utf-8") -> "ChannelInfo":
        # c_char arrays read up to their first NUL; a record without one ends
        # at its field's end.
        caption = bytes(record.szCaption)
        device = bytes(record.szDevID)
        return cls(int(record.uChannel), caption.decode(encoding, "replace"), device.decode(encoding, "replace"),
                   caption, device)


@dataclass(frozen=True)
class Message:
    """One call of the message callback."""

    code: int                       # KAVRA_MSG_*: 101 NETSTATE ... 107 DEVLIST_END
    handle: int                     # the connection's or the login's handle
    value: int                      # 1 or 0 for the flags (0 for CHANNEL: see channel)
    channel: Optional[ChannelInfo]  # the record of a CHANNEL message

    @property
    def name(self) -> str:
        return _MESSAGE_NAMES.get(self.code, str(self.code))


class Login:
    """A login to a relay server, filled in by the messages about it."""

    def __init__(self, sdk: "Sdk", handle: int, address: str):
        self.sdk = sdk
        self.handle = handle
        self.address = address
        self.connected: Optional[bool] = None  # the last NETSTATE
        self.accepted: Optional[bool] = None   # the last LOGIN
        self.listed = False                    # a DEVLIST_END came
        # The channels of the latest complete device list, in the order the
        # server listed them (while the first list is read: what came of it).
        self.channels: List[ChannelInfo] = []
        self._ever_accepted = False
        self._next: Optional[List[ChannelInfo]] = None  # the list being read

    def _on(self, message: Message) -> None:
        if message.code == _lib.MSG_NETSTATE:
            self.connected = bool(message.value)
        elif message.code == _lib.MSG_LOGIN:
            self.accepted = bool(message.value)
            self._ever_accepted = self._ever_accepted or self.accepted
        elif message.code == _lib.MSG_CHANNEL and message.channel is not None:
            # Every list (after a login, a reconnection or a change at the
            # relay) is whole: it replaces the last one when its 107 comes.
            if self._next is None:
                self._next = []
            self._next = [c for c in self._next if c.channel != message.channel.channel]
            self._next.append(message.channel)
            if not self.listed:
                self.channels = list(self._next)
        elif message.code == _lib.MSG_DEVLIST_END:
            self.channels = self._next or []
            self._next = None
            self.listed = True

    def wait_listed(self, timeout: float = 10.0) -> List[ChannelInfo]:
        """Dispatches until the device list was read; its channels. Raises
        KavraError when the login is refused, when the connection failed
        before any login was accepted (nothing answers at the address: at the
        first failed attempt, as kavra-view says "cannot connect", and at once
        while the connection stays down; the library keeps trying quietly
        until logout, so sdk.run(until=lambda: login.listed) still sees a
        server that comes later), or when the time runs out."""
        def failed():
            return self.connected is False and not self._ever_accepted

        done = self.sdk.run(until=lambda: self.listed or self.accepted is False or failed(), timeout=timeout)
        if self.accepted is False:
            raise KavraError(f"login to {self.address} refused: wrong user name or password, or the relay "
                             f"expects another challenge key (Sdk(challenge_key=...) or ${CHALLENGE_KEY_ENV})")
        if not self.listed and failed():
            raise KavraError(f"cannot connect to {self.address}: no relay server answers there "
                             "(check the address and port)")
        if not done:
            state = "no connection" if not self.connected else "no device list"
            raise KavraError(f"login to {self.address}: {state} within {timeout} s")
        return list(self.channels)

    def logout(self) -> None:
        self.sdk.logout(self)

    def __repr__(self) -> str:
        return f"<Login {self.handle} {self.address} accepted={self.accepted} channels={len(self.channels)}>"


class LiveView:
    """Live view of one channel (KAVRA_RealPlay); a context manager that stops it."""

    def __init__(self, sdk: "Sdk", handle: int, login: int, channel: int, stream: int, trampoline):
        self.sdk = sdk
        self.handle = handle
        self.login = login
        self.channel = channel
        self.stream = stream
        self.frames = 0         # video frames received (types I_FR and BP_FR)
        self.errors = 0         # exceptions raised by on_data (logged)
        self._trampoline = trampoline
        self._stopped = False

    def stop(self) -> None:
        if not self._stopped:
            self._stopped = True
            self.sdk._lib.KAVRA_StopRealPlay(self.handle)

    def volume(self, on: bool) -> bool:
        """Sound on or off; True when the decoder took it."""
        return self.sdk._lib.KAVRA_Volume(self.handle, 1 if on else 0) == 1

    def capture(self, path) -> bool:
        """Writes the current picture (.jpg, .png or .bmp); False while none was decoded."""
        return self.sdk._lib.KAVRA_CaptureImg(self.handle, os.fsencode(path)) == 1

    def snapshot(self, path, timeout: float = 10.0) -> None:
        """Dispatches (on the init thread) until a picture could be written to
        path; raises KavraError when none came within timeout seconds."""
        if not self.sdk.run(until=lambda: self.capture(path), timeout=timeout):
            raise KavraError(f"no picture of channel {self.channel} within {timeout} s")

    def __enter__(self) -> "LiveView":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


class Sdk:
    """The library, initialised for the life of the object (KAVRA_Init and
    KAVRA_Cleanup). Use it as a context manager on the thread that is to
    dispatch its events. The library has one message callback per process:
    the Sdk last opened receives the messages."""

    def __init__(self, on_message: Optional[Callable[[Message], None]] = None, challenge_key: Optional[int] = None,
                 encoding: str = "utf-8", tls_ca=None):
        """tls_ca: None for plain connections; a CA file (PEM) to require TLS
        for every connection of this Sdk's logins, with the relays'
        certificates verified against it; True for TLS verified against the
        system's certificate store (KAVRA_SetTls)."""
        self.on_message = on_message
        self.encoding = encoding
        if challenge_key is None and os.environ.get(CHALLENGE_KEY_ENV):
            text = os.environ[CHALLENGE_KEY_ENV]
            try:
                challenge_key = int(text, 0)
            except ValueError:
                raise KavraError(f"${CHALLENGE_KEY_ENV} is not a number: {text!r}") from None
        self._challenge_key = challenge_key
        self._tls_ca = tls_ca
        self._lib = None
        self._thread = None
        self._logins = {}
        self._keep = []          # ctypes callbacks the library may still call
        self._error = None       # the first exception of a message callback
        self._msg_callback = None
        self._on_frame_wake = None  # set by until(): wakes it from a transport thread

    # Life cycle.
    def open(self) -> "Sdk":
        if self._lib is not None:
            raise KavraError("this Sdk is open already")
        lib = _lib.load()
        if self._challenge_key is not None:
            lib.KAVRA_SetChallengeKey(self._challenge_key & 0xFFFFFFFF)
        self._set_tls(lib)
        lib.KAVRA_Init()
        self._lib = lib
        self._thread = threading.get_ident()
        self._msg_callback = _lib.MsgCallBack(self._on_message)
        _kept_for_process.append(self._msg_callback)
        lib.KAVRA_SetMsgCallBack(self._msg_callback, None)
        return self

    def _set_tls(self, lib) -> None:
        # The library's setting is the process's: each Sdk sets its own before
        # each of its logins.
        if self._tls_ca is None:
            lib.KAVRA_SetTls(0, None)
            return
        ca = None if self._tls_ca is True else os.fsencode(self._tls_ca)
        if lib.KAVRA_SetTls(1, ca) != 1:
            raise KavraError(f"TLS with CA file {self._tls_ca!r}: the file holds no certificate, or TLS is not built in")

    def close(self) -> None:
        """Undoes open: ends the logins and live views; the last close of the
        process closes the event queue and its descriptor."""
        if self._lib is None:
            return
        self._check_thread("close")
        lib = self._lib
        lib.KAVRA_Cleanup()
        lib.KAVRA_DispatchEvents(0)
        self._lib = None
        self._logins.clear()
        # After the last KAVRA_Cleanup of the process no callback comes (the
        # transport is stopped); before it, another Sdk keeps the library open.
        if lib.KAVRA_GetEventFd() >= 0:
            _kept_for_process.extend(self._keep)
        self._keep.clear()

    def __enter__(self) -> "Sdk":
        return self.open()

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        return self._lib is not None

    def _need(self):
        if self._lib is None:
            raise KavraError("the Sdk is not open")
        return self._lib

    def _check_thread(self, what: str) -> None:
        if threading.get_ident() != self._thread:
            raise KavraError(f"{what} must be called on the thread that opened the Sdk")

    # Events.
    def fileno(self) -> int:
        """The descriptor that is readable while events wait (selectors and
        asyncio take the Sdk itself or this number)."""
        fd = self._need().KAVRA_GetEventFd()
        if fd < 0:
            raise KavraError("the library has no event queue")
        return fd

    def dispatch(self, timeout_ms: int = 0) -> int:
        """Handles what waits (KAVRA_DispatchEvents): the number of events. An
        exception raised by on_message comes out here, after the dispatch."""
        lib = self._need()
        self._check_thread("dispatch")
        count = lib.KAVRA_DispatchEvents(int(timeout_ms))
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        if count < 0:
            raise KavraError("KAVRA_DispatchEvents refused (no queue, or not the init thread)")
        return count

    def run(self, until: Optional[Callable[[], bool]] = None, timeout: Optional[float] = None) -> bool:
        """Waits on the descriptor with selectors and dispatches, until until()
        is true (True) or timeout seconds have passed (False)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self, selectors.EVENT_READ)
            while True:
                if until is not None and until():
                    return True
                wait = POLL_INTERVAL_S
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return False
                    wait = min(wait, left)
                if selector.select(wait):
                    self.dispatch(0)

    def attach(self, loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
        """Dispatches from an asyncio loop whenever events wait (the loop must
        run on the init thread). Exceptions of on_message go to the loop's
        exception handler."""
        loop = loop or asyncio.get_running_loop()
        loop.add_reader(self.fileno(), self.dispatch)

    def detach(self, loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
        loop = loop or asyncio.get_running_loop()
        loop.remove_reader(self.fileno())

    async def until(self, predicate: Callable[[], bool], timeout: Optional[float] = None) -> None:
        """Awaits, dispatching from the running loop, until predicate() is
        true; asyncio.TimeoutError after timeout seconds. The predicate is
        tested after every dispatch, after every video frame of a live view
        of this Sdk (and after its on_data) and at least every POLL_INTERVAL_S.
        An exception of on_message is raised here."""
        loop = asyncio.get_running_loop()
        fd = self.fileno()
        woke = asyncio.Event()
        errors = []
        pending = threading.Event()  # a wake from a transport thread is on its way

        def ready():
            try:
                self.dispatch(0)
            except BaseException as error:  # handed to the awaiting task
                errors.append(error)
            woke.set()

        def from_frame():
            pending.clear()
            woke.set()

        def frame_arrived():  # on a transport thread
            if not pending.is_set():
                pending.set()
                try:
                    loop.call_soon_threadsafe(from_frame)
                except RuntimeError:  # the loop closed meanwhile
                    pass

        async def wait():
            while True:
                if errors:
                    raise errors[0]
                if predicate():
                    return
                woke.clear()
                try:
                    await asyncio.wait_for(woke.wait(), POLL_INTERVAL_S)
                except asyncio.TimeoutError:
                    pass

        outer = self._on_frame_wake
        self._on_frame_wake = frame_arrived
        loop.add_reader(fd, ready)
        try:
            await asyncio.wait_for(wait(), timeout)
        finally:
            loop.remove_reader(fd)
            self._on_frame_wake = outer

    def _on_message(self, code, handle, value, size, user):
        # On the init thread, inside KAVRA_DispatchEvents. Nothing may escape
        # into the library: the first exception waits for dispatch().
        try:
            channel = None
            if code == _lib.MSG_CHANNEL and value and size == ctypes.sizeof(_lib.CHANNEL_INFO):
                record = _lib.CHANNEL_INFO.from_address(value)
                channel = ChannelInfo.from_record(record, self.encoding)  # a copy: valid during the call only
                value = 0
            message = Message(int(code), int(handle), int(value), channel)
            login = self._logins.get(message.handle)
            if login is not None:
                login._on(message)
            if self.on_message is not None:
                self.on_message(message)
        except BaseException as error:
            if self._error is None:
                self._error = error
            else:
                log.exception("message callback failed")

    # Logins.
    def login(self, host: str, port: int, user: str, password: str) -> Login:
        """Starts a login (KAVRA_Login); its outcome and device list arrive as
        messages while the Sdk dispatches (Login.wait_listed)."""
        lib = self._need()
        self._check_thread("login")
        if not 0 < int(port) < 65536:
            raise KavraError(f"port {port} is not a TCP port")
        self._set_tls(lib)
        handle = lib.KAVRA_Login(host.encode("utf-8"), int(port), user.encode(self.encoding),
                                 password.encode(self.encoding))
        if handle == 0:
            raise KavraError(f"KAVRA_Login to {host}:{port} refused")
        login = Login(self, handle, f"{host}:{port}")
        self._logins[handle] = login
        return login

    def logout(self, login) -> None:
        lib = self._need()
        self._check_thread("logout")
        handle = login.handle if isinstance(login, Login) else int(login)
        lib.KAVRA_Logout(handle)
        self._logins.pop(handle, None)

    # Live view.
    def real_play(self, login, channel, stream: int = 0, window: int = 0,
                  on_data: Optional[Callable[[int, bytes], None]] = None) -> LiveView:
        """Starts live view of a listed channel (KAVRA_RealPlay) into an X11
        window id (0: decode without drawing, so snapshots still work).
        LiveView.frames counts its video frames. on_data(frame_type, data)
        gets every packet, on a transport thread; it must not stop live
        views, log out or close the Sdk."""
        lib = self._need()
        login_handle = login.handle if isinstance(login, Login) else int(login)
        code = channel.channel if isinstance(channel, ChannelInfo) else int(channel)
        view_box = []

        def trampoline_fn(real, frame_type, data, length, user):
            view = view_box[0] if view_box else None
            video = frame_type in (_lib.FRAME_I, _lib.FRAME_BP)
            try:
                if view is not None and video:
                    view.frames += 1
                if on_data is not None:
                    on_data(int(frame_type), ctypes.string_at(data, length) if length else b"")
            except BaseException:
                if view is not None:
                    view.errors += 1
                log.exception("data callback failed")
            wake = self._on_frame_wake
            if wake is not None and (video or on_data is not None):
                wake()

        trampoline = _lib.DataCallBack(trampoline_fn)
        # Kept until close: a transport thread may be inside it until then.
        self._keep.append(trampoline)
        handle = lib.KAVRA_RealPlay(login_handle, code, int(stream), int(window), trampoline, None)
        if not handle:
            raise KavraError(f"KAVRA_RealPlay of channel {code} refused (not listed, or the login is gone)")
        view = LiveView(self, handle, login_handle, code, int(stream), trampoline)
        view_box.append(view)
        return view

    def snapshot(self, login, channel, path, stream: int = 0, timeout: float = 10.0) -> None:
        """Plays a channel headless until a picture could be written to path."""
        with self.real_play(login, channel, stream) as view:
            view.snapshot(path, timeout)


def dev_search(on_device: Callable[[str, int, str], None]) -> bool:
    """Finds devices on the local networks (KAVRA_DevSearch; about five
    seconds per local address, on this thread, without an Sdk):
    on_device(address, port, device_id) for each. True when one was found."""
    lib = _lib.load()
    errors = []

    def found(ip, port, dev_id, user):
        try:
            on_device((ip or b"").decode("ascii", "replace"), int(port), (dev_id or b"").decode("utf-8", "replace"))
        except BaseException as error:
            errors.append(error)
        return 0

    callback = _lib.SearchCallBack(found)
    result = lib.KAVRA_DevSearch(callback, None)
    if errors:
        raise errors[0]
    return result == 1


def dev_set_net_param(device_id: str, dhcp: bool, ip: str = "", netmask: str = "", gateway: str = "") -> bool:
    """Asks a device for new network parameters (KAVRA_DevSetNetParam); True
    when a device accepted."""
    lib = _lib.load()
    return lib.KAVRA_DevSetNetParam(device_id.encode("utf-8"), 1 if dhcp else 0, ip.encode("ascii"),
                                    netmask.encode("ascii"), gateway.encode("ascii")) == 1
